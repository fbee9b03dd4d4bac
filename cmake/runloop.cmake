pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
add_library(tw_runloop STATIC platform/app/RunLoop.cpp)
target_include_directories(tw_runloop PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tw_runloop PRIVATE PkgConfig::GLIB)
