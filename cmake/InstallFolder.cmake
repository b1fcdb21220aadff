# For install scripts: makes the folder, and each folder above it that is missing, with the
# installation's folder modes (CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS), whatever the
# installer's umask. A folder already there keeps its own.
function(keyhub_install_folder folder)
  if(IS_DIRECTORY "${folder}")
    return()
  endif()
  get_filename_component(_acima "${folder}" DIRECTORY)
  if(NOT "${_acima}" STREQUAL "${folder}")
    keyhub_install_folder("${_acima}")
  endif()
  file(MAKE_DIRECTORY "${folder}")
  file(CHMOD "${folder}" DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
endfunction()

# For install scripts: puts the text in place as the file `destino` (mode 0644), written under a
# fresh name beside it and renamed over it, so that nothing already at that name (a link, a file
# another user holds open) is written through. The folder must be one only root can write
# (keyhub-install-step judged it), so no other user can place anything at the fresh name.
function(keyhub_install_text destino texto)
  get_filename_component(_pasta "${destino}" DIRECTORY)
  get_filename_component(_nome "${destino}" NAME)
  string(RANDOM LENGTH 16 ALPHABET 0123456789abcdef _sufixo)
  set(_novo "${_pasta}/.${_nome}.${_sufixo}~")
  file(REMOVE "${_novo}")
  file(WRITE "${_novo}" "${texto}")
  file(CHMOD "${_novo}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(RENAME "${_novo}" "${destino}" RESULT _falha)
  if(NOT "${_falha}" STREQUAL "0")
    file(REMOVE "${_novo}")
    message(FATAL_ERROR "${destino} não pôde ser posto no lugar: ${_falha}")
  endif()
endfunction()
