# The fault injector is preloaded into copies of this program; its path is built in, so the
# tests also run when started by hand without the test environment.
if(TARGET svk_fault)
  add_dependencies(unit_${name} svk_fault)
  target_compile_definitions(unit_${name} PRIVATE "SVK_FAULT_LIB=\"$<TARGET_FILE:svk_fault>\"")
endif()
