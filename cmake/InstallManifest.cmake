# Run by `cmake --install` after every other install rule: writes into the installation folder
# the list of the files this installation put in place, relative to the prefix, which the
# uninstaller removes and nothing else. A list left by an earlier installation is kept in it, so
# that a file a newer version no longer installs is still removed, unless another user could have
# changed it: then its lines could name any file, and only this installation's are listed.
# Expects _keyhub_passo (keyhub-install-step), _keyhub_home (the installation folder relative to
# the prefix), _keyhub_manifest (the list's file name), what cmake/InstallGuard.cmake leaves
# (_keyhub_lista_desconfiada, _keyhub_raiz, _keyhub_pasta_home) and keyhub_install_text
# (cmake/InstallFolder.cmake).
set(_keyhub_lista "${CMAKE_INSTALL_PREFIX}/${_keyhub_home}/${_keyhub_manifest}")
set(_keyhub_destino "$ENV{DESTDIR}${_keyhub_lista}")

# The earlier list, judged and read by keyhub-install-step (tools/install-step) through the
# folder it holds: it answers with the lines kept, and with each file this install put below the
# prefix relative to it (the rules spell the prefix with as many trailing '/' as each left it),
# in CMake code whose values are bracket arguments, with the list's line that names the prefix
# (_keyhub_linha_prefixo), and warns when it keeps none.
set(_keyhub_relativos)
execute_process(COMMAND "${_keyhub_passo}" lista "${_keyhub_pasta_home}" "${_keyhub_manifest}"
                        "${_keyhub_lista_desconfiada}" "${CMAKE_INSTALL_PREFIX}" ${CMAKE_INSTALL_MANIFEST_FILES}
                RESULT_VARIABLE _keyhub_falha OUTPUT_VARIABLE _keyhub_anteriores ERROR_VARIABLE _keyhub_dito
                ERROR_STRIP_TRAILING_WHITESPACE)
if(NOT "${_keyhub_falha}" STREQUAL "0")
  message(FATAL_ERROR "${_keyhub_dito} (${_keyhub_falha})")
endif()
if(NOT "${_keyhub_dito}" STREQUAL "")
  message(WARNING "${_keyhub_dito}")
endif()
cmake_language(EVAL CODE "${_keyhub_anteriores}")
list(REMOVE_DUPLICATES _keyhub_relativos)
list(SORT _keyhub_relativos)
list(JOIN _keyhub_relativos "\n" _keyhub_texto)
message(STATUS "Installing: ${_keyhub_destino}")
# Root's uninstaller removes what the list names: it is written anew in the installation folder,
# which cmake/InstallGuard.cmake closed to others, never through whatever was under its name.
keyhub_install_text("${_keyhub_destino}"
  "# Instalados por cmake --install, relativos ao prefixo da instalação\n${_keyhub_linha_prefixo}\n${_keyhub_texto}\n")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_keyhub_lista}")

# The folders this installation created (CMake makes them under the umask, which may be stricter
# than 022) and Home's, where the installed files are: every user reads them, no other user than
# root writes them.
get_property(_keyhub_criadas GLOBAL PROPERTY KEYHUB_PASTAS_CRIADAS)
set(_keyhub_abrir_leitura)
foreach(_keyhub_relativo IN LISTS _keyhub_relativos)
  cmake_path(APPEND _keyhub_raiz "${_keyhub_relativo}" OUTPUT_VARIABLE _keyhub_acima)
  get_filename_component(_keyhub_acima "${_keyhub_acima}" DIRECTORY)
  while("${_keyhub_acima}" MATCHES "^/.")
    set(_keyhub_nossa FALSE)
    foreach(_keyhub_criada IN ITEMS ${_keyhub_pasta_home} ${_keyhub_criadas})
      string(FIND "${_keyhub_acima}/" "${_keyhub_criada}/" _keyhub_em)
      if("${_keyhub_em}" STREQUAL "0")
        set(_keyhub_nossa TRUE)
      endif()
    endforeach()
    if(NOT "${_keyhub_nossa}" STREQUAL "TRUE")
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
