# Writes the bundle's Info.json: the JSON object of IN with "CFBundleShortVersionString"
# set to SHORT_VERSION and "CFBundleVersion" to BUILD_NUMBER, into OUT.
#   cmake -DIN=<Info.json> -DOUT=<file> -DSHORT_VERSION=<x.y.z> -DBUILD_NUMBER=<n> -P bundle_info.cmake
if(NOT DEFINED IN OR NOT DEFINED OUT OR NOT SHORT_VERSION OR NOT BUILD_NUMBER)
  message(FATAL_ERROR "usage: cmake -DIN=<Info.json> -DOUT=<file> -DSHORT_VERSION=<x.y.z> -DBUILD_NUMBER=<n> -P bundle_info.cmake")
endif()
file(READ ${IN} info)
string(JSON info SET "${info}" CFBundleShortVersionString "\"${SHORT_VERSION}\"")
string(JSON info SET "${info}" CFBundleVersion "\"${BUILD_NUMBER}\"")
file(WRITE ${OUT}.tmp "${info}\n")
file(RENAME ${OUT}.tmp ${OUT})
