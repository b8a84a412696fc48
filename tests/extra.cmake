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

# Callers over the network: zv-host listening, with the loader, the game
# server and this program's own door.
if(TARGET ipc_telnet)
  add_dependencies(ipc_telnet zv-host loadtavr tavrine_server)
endif()

# A preloadable flock that fails on request, for the tests of files whose
# locks cannot work (see shims/flock_fail.cpp).
if(TARGET test_lock_failure)
  add_library(zv_flock_fail MODULE ${CMAKE_CURRENT_SOURCE_DIR}/shims/flock_fail.cpp)
  target_link_libraries(zv_flock_fail PRIVATE ${CMAKE_DL_LIBS})
  target_compile_definitions(test_lock_failure PRIVATE ZV_FLOCK_SHIM="$<TARGET_FILE:zv_flock_fail>")
  add_dependencies(test_lock_failure zv_flock_fail zv-users)
endif()

# The command-line conventions test runs every program of the package.
if(TARGET ipc_tool_conventions)
  add_dependencies(ipc_tool_conventions zv-host zv-shm zv-index zv-msg zv-users loadtavr)
endif()

# Sixty-three callers run the real loader and game server.
if(TARGET ipc_many_callers)
  add_dependencies(ipc_many_callers loadtavr tavrine_server)
endif()

# The screen tests read the sample game's title screen from the source tree.
if(TARGET test_screen)
  target_compile_definitions(test_screen PRIVATE ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()

# The screen sessions need zv-host built.
if(TARGET ipc_host_screen)
  add_dependencies(ipc_host_screen zv-host)
endif()
