# moc follows every #include to learn the macros a header uses. Reading the
# compiler's own headers (the standard library, /usr/include) made each run
# about three times slower without changing a byte of what it writes, since
# nothing there defines a macro moc needs: those folders are left out of its
# search path by a small wrapper every target with AUTOMOC uses.
option(TAVREL_LEAN_MOC "Keep the compiler's own include folders from moc" ON)

function(_tavrel_targets_in directory out)
  get_property(_targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(_subdirectory IN LISTS _subdirectories)
    _tavrel_targets_in(${_subdirectory} _more)
    list(APPEND _targets ${_more})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

function(tavrel_use_lean_moc)
  if(NOT TAVREL_LEAN_MOC OR NOT TARGET Qt6::moc)
    return()
  endif()
  get_target_property(_moc Qt6::moc IMPORTED_LOCATION)
  if(NOT _moc)
    get_target_property(_moc Qt6::moc LOCATION)
  endif()
  set(_patterns "")
  foreach(_folder IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    string(APPEND _patterns "    -I${_folder}) continue ;;\n")
  endforeach()
  set(_wrapper ${CMAKE_BINARY_DIR}/lean-moc.sh)
  file(CONFIGURE OUTPUT ${_wrapper} @ONLY CONTENT [=[#!/bin/sh
# Written by cmake/LeanMoc.cmake: runs moc without the compiler's own include folders.
for arg do
  shift
  case "$arg" in
@_patterns@  esac
  set -- "$@" "$arg"
done
exec "@_moc@" "$@"
]=])
  file(CHMOD ${_wrapper} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
  _tavrel_targets_in(${CMAKE_SOURCE_DIR} _targets)
  foreach(_target IN LISTS _targets)
    get_target_property(_automoc ${_target} AUTOMOC)
    if(_automoc)
      set_target_properties(${_target} PROPERTIES AUTOMOC_EXECUTABLE ${_wrapper})
    endif()
  endforeach()
endfunction()
