# Run by `cmake --install` (see src/app/CMakeLists.txt): writes the desktop's menu entry for the
# prefix being installed into (the configured one: the install's first step refuses any other).
#   KEYDESK_ENTRADA_MODELO   the entry with its name filled in and @KEYDESK_EXEC@, @KEYDESK_TRY_EXEC@
#   KEYDESK_PROGRAMA         the installed program, relative to the prefix
#   KEYDESK_ENTRADA          the entry, relative to the prefix
# and keyhub_install_folder and keyhub_install_text (cmake/InstallFolder.cmake) defined.
set(_programa "${CMAKE_INSTALL_PREFIX}/${KEYDESK_PROGRAMA}")
if(_programa MATCHES "[\n\r]")
  message(FATAL_ERROR "A desktop entry cannot name a program whose path holds a line break: ${_programa}")
endif()

# Exec: the path as one argument, quoted when it holds a character the entry's command line
# reserves, and then written as a string value (every backslash doubled).
set(_exec "${_programa}")
if(_exec MATCHES "[] \t\"'\\\\><~|&;$*?#()`[]")
  string(REPLACE "\\" "\\\\" _exec "${_exec}")
  string(REPLACE "\"" "\\\"" _exec "${_exec}")
  string(REPLACE "`" "\\`" _exec "${_exec}")
  string(REPLACE "$" "\\$" _exec "${_exec}")
  set(_exec "\"${_exec}\"")
endif()
string(REPLACE "%" "%%" _exec "${_exec}")
string(REPLACE "\\" "\\\\" _exec "${_exec}")
# TryExec is a plain string value.
string(REPLACE "\\" "\\\\" _try_exec "${_programa}")

file(READ "${KEYDESK_ENTRADA_MODELO}" _entrada)
string(REPLACE "@KEYDESK_EXEC@" "${_exec}" _entrada "${_entrada}")
string(REPLACE "@KEYDESK_TRY_EXEC@" "${_try_exec}" _entrada "${_entrada}")

# The manifest names installed files as the other rules do, without DESTDIR.
set(_instalado "${CMAKE_INSTALL_PREFIX}/${KEYDESK_ENTRADA}")
set(_destino "$ENV{DESTDIR}${_instalado}")
message(STATUS "Installing: ${_destino}")
get_filename_component(_pasta "${_destino}" DIRECTORY)
keyhub_install_folder("${_pasta}")
keyhub_install_text("${_destino}" "${_entrada}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_instalado}")
