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

# The screen tests read the sample game's title screen from the source tree.
if(TARGET test_screen)
  target_compile_definitions(test_screen PRIVATE ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()

# The screen sessions need zv-host built.
if(TARGET ipc_host_screen)
  add_dependencies(ipc_host_screen zv-host)
endif()
