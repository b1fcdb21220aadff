# For install scripts: makes the folder, and each folder above it that is missing, with the
# installation's folder modes (CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS), whatever the
# installer's umask. A folder already there keeps its own.
function(keyhub_install_folder folder)
  if(IS_DIRECTORY "${folder}")
    return()
  endif()
  get_filename_component(_acima "${folder}" DIRECTORY)
  if(NOT _acima STREQUAL folder)
    keyhub_install_folder("${_acima}")
  endif()
  file(MAKE_DIRECTORY "${folder}")
  file(CHMOD "${folder}" DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
endfunction()
