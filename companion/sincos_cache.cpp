// The speech library's feature extraction builds its FFT tables anew for every 10 ms frame
// of audio it reads: some 400 sines and cosines a frame, of the same few hundred angles,
// took a quarter of a transcription's time. This definition takes the place of the C
// library's sincos (the executable exports it, see CMakeLists.txt), for the libraries loaded
// at run time too: each thread keeps the last results by angle and asks the C library only
// for an angle it has not seen. The results are the C library's own, bit for bit.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

using SinCos = void (*)(double, double*, double*);

struct Entry {
  uint64_t angle = 0;
  bool filled = false;
  double sin = 0, cos = 0;
};

// Room for the tables of a few FFT sizes at once, direct-mapped by the angle's bits.
constexpr unsigned kBits = 12;

SinCos c_library_sincos() {
  static const SinCos real = reinterpret_cast<SinCos>(::dlsym(RTLD_NEXT, "sincos"));
  return real;
}

}  // namespace

extern "C" void sincos(double x, double* s, double* c) {
  thread_local std::unique_ptr<Entry[]> table;
  if (!table) table = std::make_unique<Entry[]>(size_t{1} << kBits);
  uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  Entry& e = table[(bits * 0x9E3779B97F4A7C15ull) >> (64 - kBits)];
  if (!e.filled || e.angle != bits) {
    c_library_sincos()(x, &e.sin, &e.cos);
    e.angle = bits;
    e.filled = true;
  }
  *s = e.sin;
  *c = e.cos;
}
