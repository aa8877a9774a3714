# zstd's decoder for the Windows target, compiled from Debian's zstd source package, which
# scripts/setup unpacks into third_party/zstd. Only decompression: the launcher never
# compresses. The API stays cdecl.
set(ZSTD_SOURCE_DIR "${PROJECT_SOURCE_DIR}/third_party/zstd/lib" CACHE PATH "zstd's lib/ directory")
if(NOT EXISTS "${ZSTD_SOURCE_DIR}/zstd.h")
  message(FATAL_ERROR "zstd's source is missing at ${ZSTD_SOURCE_DIR}: run scripts/setup")
endif()
add_library(zstd_decoder STATIC
  ${ZSTD_SOURCE_DIR}/common/debug.c
  ${ZSTD_SOURCE_DIR}/common/entropy_common.c
  ${ZSTD_SOURCE_DIR}/common/error_private.c
  ${ZSTD_SOURCE_DIR}/common/fse_decompress.c
  ${ZSTD_SOURCE_DIR}/common/xxhash.c
  ${ZSTD_SOURCE_DIR}/common/zstd_common.c
  ${ZSTD_SOURCE_DIR}/decompress/huf_decompress.c
  ${ZSTD_SOURCE_DIR}/decompress/zstd_ddict.c
  ${ZSTD_SOURCE_DIR}/decompress/zstd_decompress.c
  ${ZSTD_SOURCE_DIR}/decompress/zstd_decompress_block.c)
target_include_directories(zstd_decoder SYSTEM PUBLIC ${ZSTD_SOURCE_DIR})
target_compile_definitions(zstd_decoder PRIVATE ZSTD_DISABLE_ASM=1 XXH_NAMESPACE=ZSTD_
  ZSTD_LEGACY_SUPPORT=0 ZSTD_NO_TRACE)
target_compile_options(zstd_decoder PRIVATE -O2)
