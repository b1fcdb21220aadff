# Run by `cmake --install` before every other install rule (CMakeLists.txt), before anything is
# created: root's uninstaller runs programs from the installation and removes what its list names,
# so at no moment may a user other than root open, create or link anything in what the install
# creates or writes into. Refuses the install (nothing installed) when that cannot hold, and
# closes an earlier installation folder that another user could change before anything is
# written into it.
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

# Each folder from / down to the deepest one that exists on the way to `pasta`, as named and as
# its links resolve: each must be root's (or the installing user's) and closed to others; a
# shared sticky folder (/tmp) only above a folder that exists and is root's, since any user could
# make what is missing below it. A link counts as its owner's: in a folder others cannot write,
# only its owner can change it.
function(_keyhub_julga_caminho pasta)
  foreach(_forma nome real)
    if(_forma STREQUAL "real")
      file(REAL_PATH "${_existente}" pasta)
    endif()
    string(REGEX REPLACE "^/+" "" _resto "${pasta}")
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
    if(_ha LESS _total AND _forma STREQUAL "nome")
      list(GET _caminhos ${_ha} _faltando)
      set_property(GLOBAL APPEND PROPERTY KEYHUB_PASTAS_CRIADAS "${_faltando}")
    endif()
    set(_existente "/")
    set(_compartilhada "")
    set(_i 0)
    foreach(_linha IN LISTS _linhas)
      list(GET _caminhos ${_i} _caminho)
      math(EXPR _i "${_i} + 1")
      if(NOT _linha MATCHES "^([0-9]+) ([0-7]+) (.+)$")
        break()
      endif()
      set(_dono ${CMAKE_MATCH_1})
      set(_modo ${CMAKE_MATCH_2})
      set(_tipo "${CMAKE_MATCH_3}")
      set(_compartilhada "")
      if(NOT _dono EQUAL 0 AND NOT _dono STREQUAL _keyhub_eu)
        message(FATAL_ERROR "A instalação foi recusada: ${_caminho} pertence a outro usuário (${_dono}), "
                            "que poderia trocar o que a instalação escreve nele. ${_keyhub_recusa}")
      endif()
      if(_tipo STREQUAL "directory")
        _keyhub_modo_aberto(${_modo} _aberta)
        if(_aberta)
          if(NOT _modo MATCHES "^[1357][0-7][0-7][0-7]$")
            message(FATAL_ERROR "A instalação foi recusada: a pasta ${_caminho} pode ser alterada por outros "
                                "usuários além do root (modo ${_modo}). ${_keyhub_recusa}")
          endif()
          set(_compartilhada "${_caminho}")
        endif()
      elseif(NOT _tipo STREQUAL "symbolic link")
        break()
      endif()
      set(_existente "${_caminho}")
    endforeach()
    if(_compartilhada)
      message(FATAL_ERROR "A instalação foi recusada: a pasta ${_compartilhada} pode ser alterada "
                          "por outros usuários além do root, que poderiam criar nela, antes da instalação, as "
                          "pastas que a instalação cria. ${_keyhub_recusa}")
    endif()
  endforeach()
endfunction()

set(_keyhub_raiz "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
if(NOT _keyhub_raiz MATCHES "^/")
  # A relative DESTDIR: the install's folders are named from its working folder.
  execute_process(COMMAND pwd OUTPUT_VARIABLE _keyhub_aqui OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(_keyhub_raiz "${_keyhub_aqui}/${_keyhub_raiz}")
endif()
foreach(_keyhub_pasta IN LISTS _keyhub_pastas)
  _keyhub_julga_caminho("${_keyhub_raiz}/${_keyhub_pasta}")
endforeach()

# The installation folder left by an earlier installation: root's, closed to others, and so is
# everything it holds, before anything is written into it.
set(_keyhub_pasta_home "${_keyhub_raiz}/${_keyhub_home}")
get_filename_component(_keyhub_acima "${_keyhub_pasta_home}" DIRECTORY)
_keyhub_julga_caminho("${_keyhub_acima}")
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

  set(_keyhub_lista_antiga "${_keyhub_pasta_home}/${_keyhub_manifest}")
  if(IS_DIRECTORY "${_keyhub_lista_antiga}" AND NOT IS_SYMLINK "${_keyhub_lista_antiga}")
    message(FATAL_ERROR "A instalação foi recusada: no lugar da lista ${_keyhub_lista_antiga} há uma pasta. "
                        "${_keyhub_recusa}")
  endif()
endif()
