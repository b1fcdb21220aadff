# Run by `cmake --install` before every other install rule (CMakeLists.txt), before anything is
# created: root's uninstaller runs programs from the installation and removes what its list names,
# so at no moment may a user other than root open, create or link anything in what the install
# creates or writes into. The judgement and the takeover of an earlier installation folder are the
# program keyhub-install-step's (tools/install-step), which walks each way by descriptors as the
# kernel does and changes nothing before it has judged everything: this script only runs it and
# stops the install when it refuses.
# Run for every component, and before the rules of any folder, whose first rule requires it.
# Expects _keyhub_passo (that program), _keyhub_home (the installation folder relative to the
# prefix), _keyhub_manifest (its list's name), _keyhub_pastas (every other folder, relative to the
# prefix, that an install rule writes into), _keyhub_nomes (every name the project's own rules
# write, relative to the prefix), _keyhub_links (every link they put, each followed by its text)
# and _keyhub_configurado (the prefix the build was configured with). Leaves, for cmake/InstallManifest.cmake,
# _keyhub_lista_desconfiada (TRUE when the earlier list is not to be trusted), _keyhub_raiz (the
# place every rule writes into, absolute), _keyhub_pasta_home, and in the global property
# KEYHUB_PASTAS_CRIADAS the first missing folder on each way judged (the install creates it and
# what is below it); for each folder's first rule (cmake/InstallAfterGuard.cmake), _keyhub_julgada:
# the place judged, in the one form the program gives it.

# A file already at an installed file's name is replaced, never kept for having the same time
# (another user may have left it there, or a link under that name).
set(ENV{CMAKE_INSTALL_ALWAYS} 1)

# Each value is an argument of its own, never read by a shell; the program answers in CMake code
# whose values are bracket arguments, read back exactly as they are.
if(CMAKE_INSTALL_LOCAL_ONLY)
  set(_keyhub_so_local TRUE)
else()
  set(_keyhub_so_local FALSE)
endif()
# The step is built with the project: without it the build was never made.
if(NOT EXISTS "${_keyhub_passo}")
  get_filename_component(_keyhub_compilacao "${CMAKE_PARENT_LIST_FILE}" DIRECTORY)
  message(FATAL_ERROR "A instalação foi recusada: a compilação ${_keyhub_compilacao} ainda não foi feita (falta "
                      "${_keyhub_passo}). Compile-a e instale-a: cmake --build ${_keyhub_compilacao} && cmake --install "
                      "${_keyhub_compilacao}. Nada foi instalado.")
endif()
execute_process(COMMAND "${_keyhub_passo}" guarda "$ENV{DESTDIR}" "${CMAKE_INSTALL_PREFIX}" "${_keyhub_home}"
                        "${_keyhub_manifest}" "${CMAKE_PARENT_LIST_FILE}"
                        "$ENV{CMAKE_INSTALL_MODE}" "${CMAKE_INSTALL_MODE}"
                        "${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS}" "${_keyhub_so_local}"
                        "${CMAKE_INSTALL_COMPONENT}" "${_keyhub_pastas}" "${_keyhub_nomes}" "${_keyhub_links}"
                        "${_keyhub_configurado}"
                RESULT_VARIABLE _keyhub_falha OUTPUT_VARIABLE _keyhub_estado ERROR_VARIABLE _keyhub_dito
                ERROR_STRIP_TRAILING_WHITESPACE)
if(NOT "${_keyhub_falha}" STREQUAL "0")
  if("${_keyhub_dito}" STREQUAL "")
    set(_keyhub_dito "A instalação foi recusada: o passo que a julga (${_keyhub_passo}) não terminou (${_keyhub_falha}). "
                     "Nada foi instalado.")
  endif()
  message(FATAL_ERROR "${_keyhub_dito}")
endif()
if(NOT "${_keyhub_dito}" STREQUAL "")
  message(WARNING "${_keyhub_dito}")
endif()
cmake_language(EVAL CODE "${_keyhub_estado}")
