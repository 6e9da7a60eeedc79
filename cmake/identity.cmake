# Who the application is. The manifest (through a generated header) and the packaging read these
# values, so the window, the desktop entry and the Debian package never disagree.
set(CORVEL_PRODUCT_NAME "CorvelAgent助手")
set(CORVEL_IDENTIFIER "com.quorvane.app")
set(CORVEL_DESCRIPTION "AI Agent 开发环境一键安装工具")
set(CORVEL_PACKAGE_NAME "corvel-agent-assistant")
# The bundle's icons, in the manifest's order; the packaging puts the PNG images into the hicolor
# icon theme.
set(CORVEL_BUNDLE_ICONS
    icons/32x32.png icons/128x128.png icons/128x128@2x.png icons/icon.icns icons/icon.ico)

# The version the manifest reports and the updater compares the feed's offers with. A release
# build may give another semantic version; the project's version is the default.
set(CORVEL_VERSION "${PROJECT_VERSION}" CACHE STRING "The application's version (semantic version)")
set(_number "(0|[1-9][0-9]*)")
set(_ident "[0-9A-Za-z-]+")
if(NOT CORVEL_VERSION MATCHES
   "^${_number}\\.${_number}\\.${_number}(-${_ident}(\\.${_ident})*)?(\\+${_ident}(\\.${_ident})*)?$")
  message(FATAL_ERROR "CORVEL_VERSION is not a semantic version: ${CORVEL_VERSION}")
endif()

set(_icons "")
foreach(_icon ${CORVEL_BUNDLE_ICONS})
  string(APPEND _icons "    R\"corvel(${_icon})corvel\",\n")
endforeach()
set(CORVEL_BUNDLE_ICONS_LIST "${_icons}")
configure_file("${CMAKE_SOURCE_DIR}/src/manifest/identity.h.in"
               "${CMAKE_BINARY_DIR}/generated/manifest/identity.h" @ONLY)
