#pragma once

// ALSA's headers, for C++: alsa-lib 1.2.8 declares snd_lib_error_set_local after
// its header's extern "C" block has closed, which gives the per-thread error
// handler C++ linkage and an undefined symbol. Every voice file includes ALSA
// through here, so the first inclusion is always the wrapped one.
extern "C" {
#include <alsa/asoundlib.h>
}
