# Run by `cmake --install` before the first rule of each folder of the build that installs
# anything (keyhub_install_after_guard, CMakeLists.txt): `cmake --install` of a subfolder of the
# build runs that folder's rules alone, without the install's first step (cmake/InstallGuard.cmake),
# which judges the umask, the way and an earlier installation folder for them. The rules run only
# after that step judged this very install.
# Expects _keyhub_compilacao (the build folder, whose install runs the first step first).
if(NOT DEFINED _keyhub_julgada OR NOT "${_keyhub_julgada}" STREQUAL "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  message(FATAL_ERROR "A instalação foi recusada: as regras de ${CMAKE_PARENT_LIST_FILE} só rodam depois do primeiro "
                      "passo da instalação, que as regras da compilação inteira rodam antes de todas: instale-a "
                      "inteira (cmake --install ${_keyhub_compilacao}). Nada foi instalado.")
endif()
