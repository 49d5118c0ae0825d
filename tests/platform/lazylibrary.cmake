# System libraries opened at their first use.
tavrel_add_test(lazy_library_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/LazyLibraryTest.cpp)
# Parts of the program are looked for relative to the executable: the test
# copies this probe into the layouts it checks.
add_executable(program_parts_probe ${CMAKE_CURRENT_LIST_DIR}/ProgramPartsProbe.cpp)
target_link_libraries(program_parts_probe PRIVATE tavrel_core)
target_compile_definitions(lazy_library_test PRIVATE PARTS_PROBE_PATH="$<TARGET_FILE:program_parts_probe>")
add_dependencies(lazy_library_test program_parts_probe)
