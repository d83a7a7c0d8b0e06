include(${CMAKE_CURRENT_SOURCE_DIR}/unit/svk_sim_support.cmake)
# Built with the C compiler and linked by the C driver: no libstdc++ may be needed.
add_executable(svk_c_app ${CMAKE_CURRENT_SOURCE_DIR}/unit/svk_c_app.c)
target_link_libraries(svk_c_app PRIVATE svk_osd)
set_target_properties(svk_c_app PROPERTIES LINKER_LANGUAGE C C_STANDARD 11 C_EXTENSIONS OFF
                                           C_STANDARD_REQUIRED ON)
target_compile_options(svk_c_app PRIVATE -Wall -Wextra -Werror -pedantic-errors)
target_compile_definitions(unit_${name} PRIVATE SVK_C_APP="$<TARGET_FILE:svk_c_app>"
                                                  SVK_OSD_LIB="$<TARGET_FILE:svk_osd>")
add_dependencies(unit_${name} svk_c_app)
