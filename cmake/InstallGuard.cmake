# Run by `cmake --install` before every other install rule (CMakeLists.txt), before anything is
# created: root's uninstaller runs programs from the installation and removes what its list names,
# so at no moment may a user other than root open, create or link anything in what the install
# creates or writes into. Refuses the install (nothing installed) when that cannot hold, and
# closes an earlier installation folder that another user could change (its owner, its mode, its
# ACLs and those of what it keeps) before anything is written into it.
# Expects _keyhub_home (the installation folder relative to the prefix), _keyhub_manifest (its
# list's name) and _keyhub_pastas (every other folder, relative to the prefix, that an install
# rule writes into). Leaves, for cmake/InstallManifest.cmake, _keyhub_lista_desconfiada set when
# the earlier list is not to be trusted, _keyhub_raiz (DESTDIR and the prefix, absolute),
# _keyhub_pasta_home, and in the global property KEYHUB_PASTAS_CRIADAS the first missing folder
# on each way judged (the install creates it and what is below it).

set(_keyhub_recusa "Nada foi instalado.")

# The umask: a file or folder is created with its mode and only then given the rule's own, and a
# descriptor opened in between stays open.
execute_process(COMMAND sh -c umask OUTPUT_VARIABLE _keyhub_umask OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _keyhub_falha)
if(_keyhub_falha OR NOT _keyhub_umask MATCHES "^0*[0-7]?([0-7])([0-7])$")
  message(FATAL_ERROR "A instalação foi recusada: não foi possível ler a umask. ${_keyhub_recusa}")
endif()
math(EXPR _keyhub_escrita "(${CMAKE_MATCH_1} & 2) & (${CMAKE_MATCH_2} & 2)")
if(NOT _keyhub_escrita)
  message(FATAL_ERROR "A instalação foi recusada: com a umask ${_keyhub_umask} o que ela cria pode ser "
                      "aberto para escrita por outros usuários além do root antes de receber o seu modo. "
                      "Rode-a com umask 022 (por exemplo: umask 022 && cmake --install ...). ${_keyhub_recusa}")
endif()

# A file already at an installed file's name is replaced, never kept for having the same time
# (another user may have left it there, or a link under that name).
set(ENV{CMAKE_INSTALL_ALWAYS} 1)

execute_process(COMMAND id -u OUTPUT_VARIABLE _keyhub_eu OUTPUT_STRIP_TRAILING_WHITESPACE)

# The owner, group, mode (octal) and kind of the path itself, never where a link leads; empty
# when there is nothing there.
function(_keyhub_estado caminho dono grupo modo tipo)
  execute_process(COMMAND stat -c "%u %g %a %F" -- "${caminho}" OUTPUT_VARIABLE _estado
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _falha)
  if(_falha OR NOT _estado MATCHES "^([0-9]+) ([0-9]+) ([0-7]+) (.+)$")
    set(CMAKE_MATCH_1 "")
    set(CMAKE_MATCH_2 "")
    set(CMAKE_MATCH_3 "")
    set(CMAKE_MATCH_4 "")
  endif()
  set(${dono} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  set(${grupo} "${CMAKE_MATCH_2}" PARENT_SCOPE)
  set(${modo} "${CMAKE_MATCH_3}" PARENT_SCOPE)
  set(${tipo} "${CMAKE_MATCH_4}" PARENT_SCOPE)
endfunction()

# Whether the octal mode lets the group or all write.
function(_keyhub_modo_aberto modo saida)
  string(REGEX MATCH "([0-7])([0-7])$" _ "${modo}")
  math(EXPR _escrita "(${CMAKE_MATCH_1} | ${CMAKE_MATCH_2}) & 2")
  set(${saida} ${_escrita} PARENT_SCOPE)
endfunction()

# CMake reads a path as a list of its folders, which splits at ';' and keeps together what '['
# and ']' enclose or a '\' escapes, and it installs through a '\' as through a '/': a path with
# one of them is not judged as the system reads it, and is refused.
function(_keyhub_julgavel caminho)
  if(caminho MATCHES "[][;\\\\]")
    message(FATAL_ERROR "A instalação foi recusada: o caminho ${caminho} tem um dos caracteres ; [ ] \\, que o CMake "
                        "não lê como o sistema: não pode ser julgado como está escrito. ${_keyhub_recusa}")
  endif()
endfunction()

# The way to `pasta` as the kernel walks it: each folder from / down, a link as itself (in a folder
# others cannot write, only its owner can change it) and then, link by link, the way it leads,
# down to the deepest folder that exists. Each must be root's (or the installing user's) and
# closed to others; a shared sticky folder (/tmp) only above a folder that exists and is root's,
# since any user could make what is missing below it; and each link must lead to something that
# is there, or what the install makes through it would go wherever it leads by then. Leaves in
# _keyhub_ate that deepest folder, and each folder met in the global property
# KEYHUB_PASTAS_VISTAS.
function(_keyhub_julga_caminho pasta)
  set(_caminho "${pasta}")
  foreach(_volta RANGE 40)
    _keyhub_julgavel("${_caminho}")
    # Its folders' names: no empty one (the kernel reads '//' as '/').
    string(REGEX REPLACE "/+" "/" _resto "${_caminho}")
    string(REGEX REPLACE "^/" "" _resto "${_resto}")
    string(REGEX REPLACE "/$" "" _resto "${_resto}")
    string(REPLACE "/" ";" _componentes "${_resto}")
    set(_caminhos "/")
    set(_atual "")
    foreach(_componente IN LISTS _componentes)
      set(_atual "${_atual}/${_componente}")
      list(APPEND _caminhos "${_atual}")
    endforeach()
    # One line for each path that is there, in order: those from / down to the first missing one.
    execute_process(COMMAND stat -c "%u %a %F" -- ${_caminhos} OUTPUT_VARIABLE _saida ERROR_QUIET)
    string(REGEX REPLACE "\n$" "" _saida "${_saida}")
    string(REPLACE "\n" ";" _linhas "${_saida}")
    list(LENGTH _linhas _ha)
    list(LENGTH _caminhos _total)
    if(_ha LESS _total AND _volta EQUAL 0)
      list(GET _caminhos ${_ha} _faltando)
      set_property(GLOBAL APPEND PROPERTY KEYHUB_PASTAS_CRIADAS "${_faltando}")
    endif()
    set(_existente "/")
    set(_compartilhada "")
    set(_link "")
    set(_i 0)
    foreach(_linha IN LISTS _linhas)
      list(GET _caminhos ${_i} _c)
      math(EXPR _i "${_i} + 1")
      if(NOT _linha MATCHES "^([0-9]+) ([0-7]+) (.+)$")
        break()
      endif()
      set(_dono ${CMAKE_MATCH_1})
      set(_modo ${CMAKE_MATCH_2})
      set(_tipo "${CMAKE_MATCH_3}")
      set(_compartilhada "")
      if(NOT _dono EQUAL 0 AND NOT _dono STREQUAL _keyhub_eu)
        message(FATAL_ERROR "A instalação foi recusada: ${_c} pertence a outro usuário (${_dono}), "
                            "que poderia trocar o que a instalação escreve nele. ${_keyhub_recusa}")
      endif()
      if(_tipo STREQUAL "symbolic link")
        set(_link "${_c}")
        break()
      elseif(NOT _tipo STREQUAL "directory")
        message(FATAL_ERROR "A instalação foi recusada: ${_c}, no caminho de ${pasta}, não é uma pasta (${_tipo}). "
                            "${_keyhub_recusa}")
      endif()
      _keyhub_modo_aberto(${_modo} _aberta)
      if(_aberta)
        if(NOT _modo MATCHES "^[1357][0-7][0-7][0-7]$")
          message(FATAL_ERROR "A instalação foi recusada: a pasta ${_c} pode ser alterada por outros "
                              "usuários além do root (modo ${_modo}). ${_keyhub_recusa}")
        endif()
        set(_compartilhada "${_c}")
      endif()
      set_property(GLOBAL APPEND PROPERTY KEYHUB_PASTAS_VISTAS "${_c}")
      set(_existente "${_c}")
    endforeach()
    if(NOT _link)
      break()
    endif()
    # The way goes on from where the link leads, read as the kernel reads it (relative to the
    # link's folder), with what came after the link.
    execute_process(COMMAND readlink -- "${_link}" OUTPUT_VARIABLE _alvo RESULT_VARIABLE _falha ERROR_QUIET)
    string(REGEX REPLACE "\n$" "" _alvo "${_alvo}")
    if(_falha OR _alvo STREQUAL "")
      message(FATAL_ERROR "A instalação foi recusada: o link ${_link} não pôde ser lido. ${_keyhub_recusa}")
    endif()
    math(EXPR _i "${_i} - 1")
    set(_depois "")
    list(LENGTH _componentes _total)
    if(_i LESS _total)
      list(SUBLIST _componentes ${_i} -1 _depois)
      list(JOIN _depois "/" _depois)
    endif()
    if(NOT _alvo MATCHES "^/")
      math(EXPR _i "${_i} - 1")
      list(GET _caminhos ${_i} _acima)
      set(_alvo "${_acima}/${_alvo}")
    endif()
    _keyhub_julgavel("${_alvo}")
    # As read now: a link of /proc/self leads where the reader's own process is.
    if(NOT EXISTS "${_alvo}")
      message(FATAL_ERROR "A instalação foi recusada: o link ${_link}, no caminho de ${pasta}, leva a ${_alvo}, que "
                          "não existe. ${_keyhub_recusa}")
    endif()
    set(_caminho "${_alvo}/${_depois}")
  endforeach()
  if(_link)
    message(FATAL_ERROR "A instalação foi recusada: o caminho ${pasta} passa por links demais. ${_keyhub_recusa}")
  endif()
  if(_compartilhada)
    message(FATAL_ERROR "A instalação foi recusada: a pasta ${_compartilhada} pode ser alterada "
                        "por outros usuários além do root, que poderiam criar nela, antes da instalação, as "
                        "pastas que a instalação cria. ${_keyhub_recusa}")
  endif()
  set(_keyhub_ate "${_existente}" PARENT_SCOPE)
endfunction()

# DESTDIR and the prefix: CMake also reads a leading '~' in them as root's home folder.
set(_keyhub_raiz "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
_keyhub_julgavel("${_keyhub_raiz}")
if(_keyhub_raiz MATCHES "^~")
  message(FATAL_ERROR "A instalação foi recusada: o caminho ${_keyhub_raiz} começa com ~, que o CMake lê como a "
                      "pasta pessoal. ${_keyhub_recusa}")
endif()
if(NOT _keyhub_raiz MATCHES "^/")
  # A relative DESTDIR: the install's folders are named from its working folder.
  execute_process(COMMAND pwd OUTPUT_VARIABLE _keyhub_aqui)
  string(REGEX REPLACE "\n$" "" _keyhub_aqui "${_keyhub_aqui}")
  set(_keyhub_raiz "${_keyhub_aqui}/${_keyhub_raiz}")
endif()
# The folders the install creates entries in: the deepest one there on each way.
set(_keyhub_onde_cria)
foreach(_keyhub_pasta IN LISTS _keyhub_pastas)
  _keyhub_julga_caminho("${_keyhub_raiz}/${_keyhub_pasta}")
  list(APPEND _keyhub_onde_cria "${_keyhub_ate}")
endforeach()
# Home's parent (Home itself is taken over below), which the install creates entries in when
# Home is not there.
set(_keyhub_pasta_home "${_keyhub_raiz}/${_keyhub_home}")
get_filename_component(_keyhub_acima "${_keyhub_pasta_home}" DIRECTORY)
_keyhub_julga_caminho("${_keyhub_acima}")
if(NOT EXISTS "${_keyhub_pasta_home}" AND NOT IS_SYMLINK "${_keyhub_pasta_home}")
  list(APPEND _keyhub_onde_cria "${_keyhub_ate}")
endif()

# Their ACLs, which the mode bits do not show: a default ACL is what is created in a folder takes
# in place of the umask (open from its creation until it gets its mode, and a descriptor opened
# meanwhile stays open), and an access ACL's entries may name other users and groups (the mode's
# group bits are then its mask). Home, taken over below, loses its own.
get_property(_keyhub_vistas GLOBAL PROPERTY KEYHUB_PASTAS_VISTAS)
list(REMOVE_DUPLICATES _keyhub_vistas)
execute_process(COMMAND getfacl -c -n -E -- ${_keyhub_vistas} OUTPUT_VARIABLE _keyhub_acls
                RESULT_VARIABLE _keyhub_falha ERROR_QUIET)
# One block for each folder, in order, each ending in an empty line.
string(REGEX REPLACE "\n\n$" "" _keyhub_acls "${_keyhub_acls}")
string(REPLACE "\n\n" ";" _keyhub_acls "${_keyhub_acls}")
list(LENGTH _keyhub_vistas _keyhub_total)
list(LENGTH _keyhub_acls _keyhub_ha)
if(_keyhub_falha OR NOT _keyhub_ha EQUAL _keyhub_total)
  message(FATAL_ERROR "A instalação foi recusada: as ACLs das pastas em que ela escreve não puderam ser lidas "
                      "(getfacl, do pacote acl). ${_keyhub_recusa}")
endif()
foreach(_keyhub_pasta _keyhub_acl IN ZIP_LISTS _keyhub_vistas _keyhub_acls)
  string(REGEX MATCHALL "\n(user|group):[0-9]+:[^\n]*" _keyhub_nomeadas "\n${_keyhub_acl}")
  foreach(_keyhub_entrada IN LISTS _keyhub_nomeadas)
    if(NOT _keyhub_entrada MATCHES "^\n(user:(0|${_keyhub_eu})|group:0):")
      string(STRIP "${_keyhub_entrada}" _keyhub_entrada)
      message(FATAL_ERROR "A instalação foi recusada: a pasta ${_keyhub_pasta} tem uma ACL para outros além do root "
                          "(${_keyhub_entrada}). ${_keyhub_recusa}")
    endif()
  endforeach()
  list(FIND _keyhub_onde_cria "${_keyhub_pasta}" _keyhub_cria)
  string(REGEX MATCHALL "\ndefault:[^\n]*" _keyhub_padrao "\n${_keyhub_acl}")
  if(_keyhub_padrao AND _keyhub_cria GREATER -1)
    string(REPLACE "\n" "" _keyhub_padrao "${_keyhub_padrao}")
    list(JOIN _keyhub_padrao " " _keyhub_padrao)
    message(FATAL_ERROR "A instalação foi recusada: a pasta ${_keyhub_pasta} tem uma ACL padrão (${_keyhub_padrao}), "
                        "que o que a instalação cria nela tomaria no lugar da umask. ${_keyhub_recusa}")
  endif()
endforeach()

# The installation folder left by an earlier installation: root's, closed to others, and so is
# everything it holds, before anything is written into it.
set(_keyhub_lista_desconfiada FALSE)
_keyhub_estado("${_keyhub_pasta_home}" _keyhub_dono _keyhub_grupo _keyhub_modo _keyhub_tipo)
if(_keyhub_tipo STREQUAL "symbolic link")
  message(FATAL_ERROR "A instalação foi recusada: a pasta da instalação ${_keyhub_pasta_home} é um link. "
                      "${_keyhub_recusa}")
elseif(NOT _keyhub_tipo STREQUAL "" AND NOT _keyhub_tipo STREQUAL "directory")
  message(FATAL_ERROR "A instalação foi recusada: a pasta da instalação ${_keyhub_pasta_home} não é uma pasta. "
                      "${_keyhub_recusa}")
elseif(_keyhub_tipo STREQUAL "directory")
  _keyhub_modo_aberto(${_keyhub_modo} _keyhub_aberta)
  if(NOT _keyhub_modo STREQUAL "755" OR (NOT _keyhub_dono EQUAL 0 AND NOT _keyhub_dono STREQUAL _keyhub_eu)
     OR (_keyhub_eu EQUAL 0 AND NOT (_keyhub_dono EQUAL 0 AND _keyhub_grupo EQUAL 0)))
    if(_keyhub_aberta OR (NOT _keyhub_dono EQUAL 0 AND NOT _keyhub_dono STREQUAL _keyhub_eu))
      set(_keyhub_lista_desconfiada TRUE)
    endif()
    # Its parent is closed to others: the name cannot be swapped for a link meanwhile.
    if(NOT _keyhub_dono EQUAL 0 AND NOT _keyhub_dono STREQUAL _keyhub_eu AND NOT _keyhub_eu EQUAL 0)
      message(FATAL_ERROR "A instalação foi recusada: a pasta da instalação ${_keyhub_pasta_home} pertence a "
                          "outro usuário (${_keyhub_dono}), e só o root pode tomá-la. ${_keyhub_recusa}")
    endif()
    if(_keyhub_eu EQUAL 0)
      execute_process(COMMAND chown -h 0:0 -- "${_keyhub_pasta_home}" RESULT_VARIABLE _keyhub_falha)
      if(_keyhub_falha)
        message(FATAL_ERROR "A instalação foi recusada: a pasta da instalação ${_keyhub_pasta_home} (dono "
                            "${_keyhub_dono}, grupo ${_keyhub_grupo}) não pôde passar ao root (root:root). "
                            "${_keyhub_recusa}")
      endif()
    endif()
    file(CHMOD "${_keyhub_pasta_home}" DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
    if(_keyhub_lista_desconfiada)
      message(WARNING "A pasta da instalação ${_keyhub_pasta_home} podia ser alterada por outros usuários além "
                      "do root (dono ${_keyhub_dono}, modo ${_keyhub_modo}): passou a ser do root e fechada a "
                      "outros (modo 755) antes de a instalação escrever nela.")
    endif()
  endif()

  # What another user may have left in it while it was open: a folder that is not root's, or
  # that others may write, would let them change the installed files; anything else of theirs
  # (a file, a link) is removed by its name, which they can no longer swap, and the installation
  # puts its own files in place.
  set(_keyhub_alheio "(" ! -uid 0 ! -uid ${_keyhub_eu} ")")
  execute_process(COMMAND find "${_keyhub_pasta_home}" -mindepth 1 -type d "(" ${_keyhub_alheio} -o -perm /022 ")"
                          -print -quit
                  OUTPUT_VARIABLE _keyhub_achado OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _keyhub_falha)
  if(_keyhub_falha)
    message(FATAL_ERROR "A instalação foi recusada: a pasta da instalação ${_keyhub_pasta_home} não pôde ser lida. "
                        "${_keyhub_recusa}")
  elseif(NOT _keyhub_achado STREQUAL "")
    message(FATAL_ERROR "A instalação foi recusada: ${_keyhub_achado}, na pasta da instalação, pode ser alterado por "
                        "outros usuários além do root. ${_keyhub_recusa}")
  endif()
  execute_process(COMMAND find "${_keyhub_pasta_home}" -mindepth 1 ! -type d ${_keyhub_alheio} -print -delete
                  OUTPUT_VARIABLE _keyhub_achado OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _keyhub_falha)
  if(_keyhub_falha)
    message(FATAL_ERROR "A instalação foi recusada: a pasta da instalação ${_keyhub_pasta_home} guarda arquivos de "
                        "outros usuários que não puderam ser removidos. ${_keyhub_recusa}")
  elseif(NOT _keyhub_achado STREQUAL "")
    set(_keyhub_lista_desconfiada TRUE)
    string(REPLACE "\n" ", " _keyhub_achado "${_keyhub_achado}")
    message(WARNING "Removidos da pasta da instalação, por serem de outros usuários: ${_keyhub_achado}.")
  endif()

  # The ACLs of Home and of what it keeps, now all root's: a default ACL would be what the install
  # creates in it takes in place of the umask, and an access ACL may give another user what the
  # mode bits do not show (removing it leaves the group what its mask let through).
  execute_process(COMMAND getfacl -R -P -s -p -n -- "${_keyhub_pasta_home}" OUTPUT_VARIABLE _keyhub_acls
                  RESULT_VARIABLE _keyhub_falha ERROR_QUIET)
  string(REGEX MATCHALL "# file: [^\n]*" _keyhub_achado "${_keyhub_acls}")
  if(NOT _keyhub_falha AND _keyhub_achado)
    execute_process(COMMAND setfacl -R -P -b -k -- "${_keyhub_pasta_home}" RESULT_VARIABLE _keyhub_falha)
  endif()
  if(_keyhub_falha)
    message(FATAL_ERROR "A instalação foi recusada: as ACLs da pasta da instalação ${_keyhub_pasta_home} não puderam "
                        "ser lidas ou removidas (getfacl e setfacl, do pacote acl). ${_keyhub_recusa}")
  elseif(_keyhub_achado)
    set(_keyhub_lista_desconfiada TRUE)
    list(TRANSFORM _keyhub_achado REPLACE "^# file: " "")
    list(JOIN _keyhub_achado ", " _keyhub_achado)
    message(WARNING "Removidas as ACLs da pasta da instalação e do que ela guarda, que podiam dar a outros usuários "
                    "além do root o que os modos não mostram: ${_keyhub_achado}.")
  endif()

  set(_keyhub_lista_antiga "${_keyhub_pasta_home}/${_keyhub_manifest}")
  if(IS_DIRECTORY "${_keyhub_lista_antiga}" AND NOT IS_SYMLINK "${_keyhub_lista_antiga}")
    message(FATAL_ERROR "A instalação foi recusada: no lugar da lista ${_keyhub_lista_antiga} há uma pasta. "
                        "${_keyhub_recusa}")
  endif()
endif()

# What CMake reads where an earlier file may be before it replaces it (a program's or a library's
# RPATH) are the names the generated rules spell out under DESTDIR and the prefix; every other
# installed file is unlinked and written anew. At such a name, what is not a file, a folder or a
# link (a FIFO, a socket, a device) would hold the install or be read as a file, and a file of
# another user (a bind mount, as the name cannot be unlinked) would be written through: refused.
set(_keyhub_regras "${CMAKE_PARENT_LIST_FILE}")
set(_keyhub_nomes)
while(_keyhub_regras)
  list(POP_FRONT _keyhub_regras _keyhub_regra)
  file(STRINGS "${_keyhub_regra}" _keyhub_linhas REGEX "ENV\\{DESTDIR\\}|cmake_install\\.cmake")
  foreach(_keyhub_linha IN LISTS _keyhub_linhas)
    if(_keyhub_linha MATCHES "^ *include\\(\"(.*/cmake_install\\.cmake)\"\\)$")
      list(APPEND _keyhub_regras "${CMAKE_MATCH_1}")
    elseif(_keyhub_linha MATCHES [=["\$ENV\{DESTDIR\}\$\{CMAKE_INSTALL_PREFIX\}/([^"]+)"]=])
      if(EXISTS "${_keyhub_raiz}/${CMAKE_MATCH_1}" AND NOT IS_SYMLINK "${_keyhub_raiz}/${CMAKE_MATCH_1}")
        list(APPEND _keyhub_nomes "${_keyhub_raiz}/${CMAKE_MATCH_1}")
      endif()
    endif()
  endforeach()
endwhile()
if(_keyhub_nomes)
  list(REMOVE_DUPLICATES _keyhub_nomes)
  execute_process(COMMAND stat -c "%u %F" -- ${_keyhub_nomes} OUTPUT_VARIABLE _keyhub_estados ERROR_QUIET)
  string(REGEX REPLACE "\n$" "" _keyhub_estados "${_keyhub_estados}")
  string(REPLACE "\n" ";" _keyhub_estados "${_keyhub_estados}")
  foreach(_keyhub_nome _keyhub_estado IN ZIP_LISTS _keyhub_nomes _keyhub_estados)
    string(REGEX MATCH "^[0-9]+" _keyhub_nome_dono "${_keyhub_estado}")
    string(REGEX REPLACE "^[0-9]+ " "" _keyhub_nome_tipo "${_keyhub_estado}")
    if(NOT _keyhub_nome_tipo MATCHES "^(regular (empty )?file|directory)$")
      message(FATAL_ERROR "A instalação foi recusada: no lugar de ${_keyhub_nome}, que a instalação lê antes de o "
                          "substituir, há um ${_keyhub_nome_tipo}, não um arquivo. ${_keyhub_recusa}")
    elseif(NOT _keyhub_nome_dono EQUAL 0 AND NOT _keyhub_nome_dono STREQUAL _keyhub_eu)
      message(FATAL_ERROR "A instalação foi recusada: ${_keyhub_nome} pertence a outro usuário (${_keyhub_nome_dono}), e "
                          "a instalação escreveria nele. ${_keyhub_recusa}")
    endif()
  endforeach()
endif()
