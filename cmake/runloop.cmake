# The main run loop over GLib's default main context (platform/foundation), and its test.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
add_library(tw_runloop STATIC platform/foundation/RunLoop.cpp)
target_include_directories(tw_runloop PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tw_runloop PRIVATE PkgConfig::GLIB)

if(TIDEWELL_BUILD_TESTS)
  tidewell_add_test(test_run_loop
    SOURCES tests/test_run_loop.cpp
    LIBS tw_runloop PkgConfig::GLIB
    LABELS concurrency)
endif()
