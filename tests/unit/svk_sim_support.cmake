# Included by tests/unit/test_<name>.cmake of programs that talk to the substitute goggles.
target_compile_definitions(unit_${name} PRIVATE SVK_SIM_SO="$<TARGET_FILE:svk_ri2c_sim>")
target_include_directories(unit_${name} PRIVATE ${CMAKE_SOURCE_DIR}/devices)
add_dependencies(unit_${name} svk_ri2c_sim)
