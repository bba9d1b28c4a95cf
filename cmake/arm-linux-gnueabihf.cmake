# Cross build for the watch's 32-bit ARM user space (Debian armhf):
#   tools/build build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
# The armhf libraries are Debian multiarch packages beside the host's (tools/install-deps).
# Test programs run under user-mode emulation (qemu-arm-static, no binfmt registration)
# through tools/qemu-armhf; whatever runs during the build runs on the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Only the armhf pkg-config files describe what is linked.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The armhf backtrace library needs 7z.so, whose armhf package cannot be installed
# beside the host's; tools/install-deps unpacks it into this folder, which the linker
# and the emulator are given.
set(AIRFLASH_ARMHF_PRIVATE_LIBS /opt/airflash-armhf/usr/lib/p7zip CACHE PATH
    "Folder of the armhf libraries unpacked outside the package manager")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${AIRFLASH_ARMHF_PRIVATE_LIBS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${AIRFLASH_ARMHF_PRIVATE_LIBS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${AIRFLASH_ARMHF_PRIVATE_LIBS}")

get_filename_component(AIRFLASH_TOOLCHAIN_TOP ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${AIRFLASH_TOOLCHAIN_TOP}/tools/qemu-armhf)
