# The portable release build (scripts/build-release): one file that loads on
# every host the installer names, built the same bit for bit from the same
# commit and release data.
#
# KALVO_PORTABLE_SYSROOT is a Debian 11 root with its C library's headers and
# libraries (glibc 2.31). Linking against it binds every C library call to a
# version old hosts have; the compiler and its C++ headers stay GCC 12's.
# GCC's own search path would still reach the build host's C library first,
# so the root's start files and libraries are named ahead of it.
set(root "${KALVO_PORTABLE_SYSROOT}")
set(CMAKE_SYSROOT "${root}")
add_compile_options(-ffunction-sections -fdata-sections)
# Reproducible: no path of the build machine and no debug information in
# the file; the build id is a hash of the rest.
add_compile_options(-g0 "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=." "-ffile-prefix-map=${CMAKE_BINARY_DIR}=.")
add_link_options("-B${root}/usr/lib/x86_64-linux-gnu/"
                 "-L${root}/lib/x86_64-linux-gnu" "-L${root}/usr/lib/x86_64-linux-gnu"
                 -Wl,--gc-sections -Wl,--as-needed -Wl,--build-id=sha1 -s)
