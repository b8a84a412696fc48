# Extra settings for single test programs (included by tests/CMakeLists.txt).

# The reference host's sessions run the demo script from the source tree and
# need the loader, zv-host and the game server built.
if(TARGET ipc_refhost)
  target_compile_definitions(ipc_refhost PRIVATE ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(ipc_refhost zv-host loadtavr tavrine_server)
endif()

# The loader's INI settings and screen files are loader code, outside the
# door library.
if(TARGET ipc_ini)
  target_link_libraries(ipc_ini PRIVATE loader_ini)
endif()

# Sixty-three callers run the real loader and game server.
if(TARGET ipc_many_callers)
  add_dependencies(ipc_many_callers loadtavr tavrine_server)
endif()
