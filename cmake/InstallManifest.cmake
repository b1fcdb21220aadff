# Run by `cmake --install` after every other install rule: writes into the installation folder
# the list of the files this installation put in place, relative to the prefix, which the
# uninstaller removes and nothing else. A list left by an earlier installation is kept in it, so
# that a file a newer version no longer installs is still removed, unless another user could have
# changed it: then its lines could name any file, and only this installation's are listed.
# Expects _keyhub_home (the installation folder relative to the prefix) and _keyhub_manifest (the
# list's file name).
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
if(EXISTS "${_keyhub_destino}" OR IS_SYMLINK "${_keyhub_destino}")
  set(_keyhub_aberta FALSE)
  if(IS_SYMLINK "${_keyhub_destino}")
    set(_keyhub_aberta TRUE)
  else()
    _keyhub_aberto_a_outros("${_keyhub_pasta}" _keyhub_aberta)
    if(NOT _keyhub_aberta)
      _keyhub_aberto_a_outros("${_keyhub_destino}" _keyhub_aberta)
    endif()
  endif()
  if(_keyhub_aberta)
    message(WARNING "A lista anterior ${_keyhub_destino} (ou a sua pasta) podia ser alterada por outros usuários "
                    "além do root: as suas linhas não foram mantidas, e a nova lista traz só os arquivos desta "
                    "instalação.")
    # Written anew, never through whatever another user left under that name.
    file(REMOVE "${_keyhub_destino}")
  else()
    # Read as UTF-8: otherwise the comment line is cut at its accented letters into lines of its own.
    file(STRINGS "${_keyhub_destino}" _keyhub_anteriores ENCODING UTF-8 REGEX "^[^#/]")
    list(APPEND _keyhub_relativos ${_keyhub_anteriores})
  endif()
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
file(WRITE "${_keyhub_destino}" "# Instalados por cmake --install, relativos ao prefixo da instalação\n${_keyhub_texto}\n")
# Root's uninstaller removes what the list names and keeps its own program in the installation
# folder: neither is left writable by others, whatever the umask or an earlier installation left.
file(CHMOD "${_keyhub_destino}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(CHMOD "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${_keyhub_home}" DIRECTORY_PERMISSIONS
  ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_keyhub_lista}")
