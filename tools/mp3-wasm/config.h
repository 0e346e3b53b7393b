/* LAME's build settings for WebAssembly (wasm32-wasi: a C library, IEEE floats, 32-bit ints). */
#ifndef LAME_CONFIG_H
#define LAME_CONFIG_H
/* Tells LAME's sources, through the preprocessor, which standard headers and fixed-width integer
   types the C library offers and which optional code to build; the two typedefs name the 32-bit
   and 64-bit IEEE floating-point types. */
#define STDC_HEADERS 1
#define HAVE_ERRNO_H 1
#define HAVE_FCNTL_H 1
#define HAVE_INTTYPES_H 1
#define HAVE_LIMITS_H 1
#define HAVE_MEMORY_H 1
#define HAVE_STDINT_H 1
#define HAVE_STDLIB_H 1
#define HAVE_STRINGS_H 1
#define HAVE_STRING_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_UNISTD_H 1
#define HAVE_INT8_T 1
#define HAVE_INT16_T 1
#define HAVE_INT32_T 1
#define HAVE_INT64_T 1
#define HAVE_UINT8_T 1
#define HAVE_UINT16_T 1
#define HAVE_UINT32_T 1
#define HAVE_UINT64_T 1
typedef float ieee754_float32_t;
typedef double ieee754_float64_t;
#define TAKEHIRO_IEEE754_HACK 1
#define USE_FAST_LOG 1
#define PROTOTYPES 1
#define LAME_LIBRARY_BUILD 1
#endif
