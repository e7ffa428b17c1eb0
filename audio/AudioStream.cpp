#include "audio/AudioStream.h"

// Least body until the output is built: no sound device.
bool AudioStream::open(SampleSource, void*) { return false; }
void AudioStream::close() {}
void AudioStream::setVolume(float) {}
void AudioStream::lock() {}
void AudioStream::unlock() {}
