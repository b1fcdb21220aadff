# Run by `cmake --install` before the first rule of each folder of the build that installs
# anything (keyhub_install_after_guard, CMakeLists.txt): `cmake --install` of a subfolder of the
# build runs that folder's rules alone, without the install's first step (cmake/InstallGuard.cmake),
# which judges the umask, the way and an earlier installation folder for them. The rules run only
# after that step judged this very install.
# The place this folder's rules write into, as CMake spells it (each folder's rules strip one more
# trailing '/' from the prefix), is compared in the one form keyhub-install-step gives it with
# the place that step judged.
# Expects _keyhub_compilacao (the build folder, whose install runs the first step first) and
# _keyhub_passo (keyhub-install-step).
set(_keyhub_aqui)
if(DEFINED _keyhub_julgada)
  execute_process(COMMAND "${_keyhub_passo}" lugar "$ENV{DESTDIR}" "${CMAKE_INSTALL_PREFIX}"
                  RESULT_VARIABLE _keyhub_falha OUTPUT_VARIABLE _keyhub_aqui ERROR_VARIABLE _keyhub_dito)
  if(NOT "${_keyhub_falha}" STREQUAL "0")
    message(FATAL_ERROR "${_keyhub_dito}")
  endif()
endif()
if(NOT DEFINED _keyhub_julgada OR NOT "${_keyhub_julgada}" STREQUAL "${_keyhub_aqui}")
  message(FATAL_ERROR "A instalação foi recusada: as regras de ${CMAKE_PARENT_LIST_FILE} só rodam depois do primeiro "
                      "passo da instalação, que as regras da compilação inteira rodam antes de todas: instale-a "
                      "inteira (cmake --install ${_keyhub_compilacao}). Nada foi instalado.")
endif()
