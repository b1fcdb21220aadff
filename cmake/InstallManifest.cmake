# Run by `cmake --install` after every other install rule: writes into the installation folder
# the list of the files this installation put in place, relative to the prefix, which the
# uninstaller removes and nothing else. A list left by an earlier installation is kept in it, so
# that a file a newer version no longer installs is still removed. Expects _keyhub_home (the
# installation folder relative to the prefix) and _keyhub_manifest (the list's file name).
set(_keyhub_lista "${CMAKE_INSTALL_PREFIX}/${_keyhub_home}/${_keyhub_manifest}")
set(_keyhub_destino "$ENV{DESTDIR}${_keyhub_lista}")
set(_keyhub_relativos)
if(EXISTS "${_keyhub_destino}")
  file(STRINGS "${_keyhub_destino}" _keyhub_anteriores REGEX "^[^#/]")
  list(APPEND _keyhub_relativos ${_keyhub_anteriores})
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
