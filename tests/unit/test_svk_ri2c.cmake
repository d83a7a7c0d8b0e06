include(${CMAKE_CURRENT_SOURCE_DIR}/unit/svk_sim_support.cmake)
