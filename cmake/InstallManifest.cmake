# Run by `cmake --install` after every other install rule: writes into the installation folder
# the list of the files this installation put in place, relative to the prefix, which the
# uninstaller removes and nothing else. A list left by an earlier installation is kept in it, so
# that a file a newer version no longer installs is still removed, unless another user could have
# changed it: then its lines could name any file, and only this installation's are listed.
# Expects _keyhub_home (the installation folder relative to the prefix), _keyhub_manifest (the
# list's file name), _keyhub_lista_desconfiada (cmake/InstallGuard.cmake) and keyhub_install_text
# (cmake/InstallFolder.cmake).
set(_keyhub_lista "${CMAKE_INSTALL_PREFIX}/${_keyhub_home}/${_keyhub_manifest}")
set(_keyhub_pasta "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${_keyhub_home}")
set(_keyhub_destino "$ENV{DESTDIR}${_keyhub_lista}")

# Whether a user other than root and the one installing may change the path: one who owns it,
# or any user when its group or all may write to it (as the uninstaller judges it).
function(_keyhub_aberto_a_outros caminho saida)
  execute_process(COMMAND id -u OUTPUT_VARIABLE _eu OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND stat -c "%u %a" -- "${caminho}" OUTPUT_VARIABLE _estado
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _falha)
  if(_falha OR NOT _estado MATCHES "^([0-9]+) [0-7]*([0-7])([0-7])$")
    set(${saida} TRUE PARENT_SCOPE)
    return()
  endif()
  set(_dono ${CMAKE_MATCH_1})
  math(EXPR _escrita "(${CMAKE_MATCH_2} | ${CMAKE_MATCH_3}) & 2")
  if((NOT _dono EQUAL 0 AND NOT _dono STREQUAL _eu) OR _escrita)
    set(${saida} TRUE PARENT_SCOPE)
  else()
    set(${saida} FALSE PARENT_SCOPE)
  endif()
endfunction()

set(_keyhub_relativos)
# Why the earlier list's lines are not kept: "outros" when another user could have changed it
# (or its folder, before the install closed it), "tipo" when it is not a plain file (a FIFO
# would block the install).
set(_keyhub_motivo "")
if(_keyhub_lista_desconfiada)
  set(_keyhub_motivo outros)
endif()
if(EXISTS "${_keyhub_destino}" OR IS_SYMLINK "${_keyhub_destino}")
  execute_process(COMMAND stat -c "%F" -- "${_keyhub_destino}" OUTPUT_VARIABLE _keyhub_tipo
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT _keyhub_tipo MATCHES "^regular (empty )?file$")
    set(_keyhub_motivo tipo)
  elseif(NOT _keyhub_motivo)
    _keyhub_aberto_a_outros("${_keyhub_pasta}" _keyhub_aberta)
    if(NOT _keyhub_aberta)
      _keyhub_aberto_a_outros("${_keyhub_destino}" _keyhub_aberta)
    endif()
    if(_keyhub_aberta)
      set(_keyhub_motivo outros)
    else()
      # Read as UTF-8: otherwise the comment line is cut at its accented letters into lines of its own.
      file(STRINGS "${_keyhub_destino}" _keyhub_anteriores ENCODING UTF-8 REGEX "^[^#/]")
      list(APPEND _keyhub_relativos ${_keyhub_anteriores})
    endif()
  endif()
endif()
if(_keyhub_motivo STREQUAL "outros")
  message(WARNING "A lista anterior ${_keyhub_destino} (ou a sua pasta) podia ser alterada por outros usuários "
                  "além do root: as suas linhas não foram mantidas, e a nova lista traz só os arquivos desta "
                  "instalação.")
elseif(_keyhub_motivo STREQUAL "tipo")
  message(WARNING "A lista anterior ${_keyhub_destino} não é um arquivo comum (${_keyhub_tipo}): não foi lida, e a "
                  "nova lista traz só os arquivos desta instalação.")
endif()
string(LENGTH "${CMAKE_INSTALL_PREFIX}/" _keyhub_tamanho)
foreach(_keyhub_arquivo IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  string(SUBSTRING "${_keyhub_arquivo}" 0 ${_keyhub_tamanho} _keyhub_inicio)
  # A file installed outside the prefix (an absolute destination) is not the uninstaller's.
  if(_keyhub_inicio STREQUAL "${CMAKE_INSTALL_PREFIX}/")
    string(SUBSTRING "${_keyhub_arquivo}" ${_keyhub_tamanho} -1 _keyhub_relativo)
    list(APPEND _keyhub_relativos "${_keyhub_relativo}")
  endif()
endforeach()
list(REMOVE_DUPLICATES _keyhub_relativos)
list(SORT _keyhub_relativos)
list(JOIN _keyhub_relativos "\n" _keyhub_texto)
message(STATUS "Installing: ${_keyhub_destino}")
# Root's uninstaller removes what the list names: it is written anew in the installation folder,
# which cmake/InstallGuard.cmake closed to others, never through whatever was under its name.
keyhub_install_text("${_keyhub_destino}"
  "# Instalados por cmake --install, relativos ao prefixo da instalação\n${_keyhub_texto}\n")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_keyhub_lista}")

# The folders this installation created (CMake makes them under the umask, which may be stricter
# than 022) and Home's, where the installed files are: every user reads them, no other user than
# root writes them.
get_property(_keyhub_criadas GLOBAL PROPERTY KEYHUB_PASTAS_CRIADAS)
set(_keyhub_abrir_leitura)
foreach(_keyhub_relativo IN LISTS _keyhub_relativos)
  get_filename_component(_keyhub_acima "${_keyhub_raiz}/${_keyhub_relativo}" DIRECTORY)
  while(_keyhub_acima MATCHES "^/.")
    set(_keyhub_nossa FALSE)
    foreach(_keyhub_criada IN ITEMS ${_keyhub_pasta_home} ${_keyhub_criadas})
      string(FIND "${_keyhub_acima}/" "${_keyhub_criada}/" _keyhub_em)
      if(_keyhub_em EQUAL 0)
        set(_keyhub_nossa TRUE)
      endif()
    endforeach()
    if(NOT _keyhub_nossa)
      break()
    endif()
    list(APPEND _keyhub_abrir_leitura "${_keyhub_acima}")
    get_filename_component(_keyhub_acima "${_keyhub_acima}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES _keyhub_abrir_leitura)
foreach(_keyhub_acima IN LISTS _keyhub_abrir_leitura)
  if(IS_DIRECTORY "${_keyhub_acima}" AND NOT IS_SYMLINK "${_keyhub_acima}")
    file(CHMOD "${_keyhub_acima}" DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
  endif()
endforeach()
