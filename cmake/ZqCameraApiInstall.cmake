# What `cmake --install <build> --prefix P [--strip]` lays out:
#   P/include/zq_camera_api.h
#   P/lib/libZqCameraApi.so -> .so.2 -> .so.2.4.25   (soname libZqCameraApi.so.2)
#   P/lib/libZqDataProcess.so                       (the bare name the loader opens, beside it)
#   P/lib/cmake/ZqCameraApi/                        (find_package: ZqCameraApi::ZqCameraApi)
#   P/lib/pkgconfig/ZqCameraApi.pc
#   P/bin/zq_camera_emulator, P/bin/zq_sample
#   P/share/ZqCameraApi/samples/                    (the sample's sources)
#
# The package carries the public header and the shared library only.  Every
# link dependency of libZqCameraApi.so must stay PRIVATE: install(EXPORT)
# then leaves it out of the imported target, so an application needs none of
# its headers.  The processing library is installed as a file, not exported:
# whatever it links (OpenCV) never reaches the package.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZQ_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZqCameraApi)

install(TARGETS ZqCameraApi EXPORT ZqCameraApiTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zq_camera_api.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT ZqCameraApiTargets NAMESPACE ZqCameraApi:: DESTINATION ${ZQ_PACKAGE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ZqCameraApiConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/ZqCameraApiConfig.cmake
                              INSTALL_DESTINATION ${ZQ_PACKAGE_DIR}
                              PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
# One soname per major version: a 2.x application runs with any 2.y library.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/ZqCameraApiConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/ZqCameraApiConfig.cmake
              ${PROJECT_BINARY_DIR}/package/ZqCameraApiConfigVersion.cmake
        DESTINATION ${ZQ_PACKAGE_DIR})

file(RELATIVE_PATH ZQ_PC_PREFIX_FROM_PCDIR /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" ZQ_PC_PREFIX_FROM_PCDIR "${ZQ_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/ZqCameraApi.pc.in ${PROJECT_BINARY_DIR}/package/ZqCameraApi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/ZqCameraApi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET ZqDataProcess)
  install(TARGETS ZqDataProcess LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

# The programs find the library in ../lib of their own folder.
file(RELATIVE_PATH ZQ_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
foreach(program zq_camera_emulator zq_sample)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${ZQ_BIN_TO_LIB}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/samples/CMakeLists.txt ${PROJECT_SOURCE_DIR}/samples/zq_sample.cpp
        DESTINATION ${CMAKE_INSTALL_DATADIR}/ZqCameraApi/samples)
