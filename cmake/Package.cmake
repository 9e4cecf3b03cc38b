# Installation as a desktop program and the Debian package.
#
#   bin/                      tamselapp, tamsel-cli, tamsel-canhub, tamsel-simdrive,
#                             tamsel-netraw (the package's post-install step gives
#                             it the capability CAP_NET_RAW, and nothing else)
#   lib/tamsel/               libQuillonActiveX.so, the language libraries,
#                             libgtaldrv.so with TALDRV32.so, the simulated adapters
#   share/tamsel/             AppDir, read-only: help, schema, text tables,
#                             the simulated drives' data sheets (eds/)
#   share/applications/       tamselapp.desktop
#   share/icons/hicolor/...   the icon
#   lib/python3/dist-packages/tamsel/
#                             the Python package (import tamsel with /usr/bin/python3)
#
# What the program writes goes to $XDG_DATA_HOME/tamsel (saved objects,
# work copies), the trace files to $XDG_STATE_HOME/tamsel, the settings to
# $XDG_CONFIG_HOME/tamsel; tamsel-cli --install, run by each user, writes
# them. Installing builds nothing by itself: build the target
# `installables` first (then `cmake --install` or `cpack`).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(_tamsel_libraries QuillonActiveX GermanResourceDLL EnglishResourceDLL gtaldrv
  PCAN_USB PCAN_DNG nexdrvms nexdrvpa softcan taldrvsim CIF32DLL tamsel_simsiemens dplib dpc2lib isMBdrv)
set(_tamsel_programs tamselapp tamsel-cli tamsel-canhub tamsel-simdrive tamsel-netraw)
set(_tamsel_present)
foreach(target ${_tamsel_libraries} ${_tamsel_programs})
  if(TARGET ${target})
    list(APPEND _tamsel_present ${target})
  endif()
endforeach()
add_custom_target(installables DEPENDS ${_tamsel_present})
# The Python package (python/CMakeLists.txt installs it into the system's
# Python path, lib/python3/dist-packages/tamsel).
if(TARGET tamsel_python)
  add_dependencies(installables tamsel_python)
endif()

foreach(target ${_tamsel_libraries})
  if(TARGET ${target} AND NOT target STREQUAL "gtaldrv")
    tamsel_install_libraries(${target})
  endif()
endforeach()
foreach(target tamsel-canhub tamsel-simdrive tamsel-netraw)
  if(TARGET ${target})
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

set(CPACK_PACKAGE_NAME tamsel)
set(CPACK_PACKAGE_VENDOR "Tamsel")
set(CPACK_PACKAGE_CONTACT "Tamsel developers <tamsel@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Commissioning and parameterisation of encoders and positioning drives")
set(CPACK_PACKAGE_INSTALL_DIRECTORY tamsel)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Commissioning and parameterisation of encoders and positioning drives\n A desktop program (tamselapp) and a scripting host (tamsel-cli) for drives\n on CANopen or PROFIdrive, with a virtual CAN bus and simulated drives,\n and the Python package tamsel for scripts.")
find_program(TAMSEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TAMSEL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The programs find their private libraries by their run path.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6widgets6, libxerces-c3.2")
endif()
# setcap comes with libcap2-bin; the post-install step gives the helper
# its capability.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcap2-bin, python3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
