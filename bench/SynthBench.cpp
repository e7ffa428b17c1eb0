// Cost per sample of every voice unit, of a voice with all units on and of
// the whole engine playing a dense song that keeps all 32 voices busy.
// Each benchmark reports time_per_sample (seconds per mono or stereo sample
// frame) and realtime_factor (seconds of sound rendered per second).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "player/ImageWriter.h"
#include "player/SongPlayer.h"
#include "synth/CpuFeatures.h"
#include "synth/GlobalParams.h"
#include "synth/Patch.h"
#include "synth/SynthEngine.h"
#include "synth/fx/Channel.h"
#include "synth/fx/Compressor.h"
#include "synth/fx/MasterCut.h"
#include "synth/fx/ModDelay.h"
#include "synth/fx/Reverb.h"
#include "synth/speech/SpeechSynth.h"
#include "synth/voice/FilterLanes.h"
#include "synth/voice/Voice.h"
#include "tools/WorkerPool.h"

namespace {

constexpr int kFrame = 128;
constexpr double kRate = 44100.0;
const RateConstants kRates = makeRateConstants(44100);

void setSampleCounters(benchmark::State& state, double samplesPerIteration) {
    const double samples = samplesPerIteration * double(state.iterations());
    state.counters["time_per_sample"] =
        benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["realtime_factor"] = benchmark::Counter(samples / kRate, benchmark::Counter::kIsRate);
}

// A test signal with some of everything: a slow sweep plus a little noise.
std::vector<float> testSignal(int n, int channels) {
    std::vector<float> x(size_t(n) * size_t(channels));
    uint32_t seed = 1;
    for (size_t i = 0; i < x.size(); ++i) {
        seed = seed * 196314165u + 907633515u;
        x[i] = 0.8f * std::sin(0.01f * float(i) * (1.0f + 0.001f * float(i))) +
               0.1f * (float(seed >> 8) / 16777216.0f - 0.5f);
    }
    return x;
}

// Oscillator modes 1 to 5 (triangle/saw, pulse, sine, noise, FM); the second
// argument switches ring mode on, the third pins the baseline kernels.
void BM_Oscillator(benchmark::State& state) {
    cpu::forceBaseline(state.range(2) != 0);
    Oscillator osc;
    osc.init(1234u);
    osc.noteValue = 57.0f;
    const float p[6] = {float(state.range(0)), float(state.range(1)), 64.0f, 70.0f, 40.0f, 100.0f};
    osc.setParams(p, kRates);
    // What earlier oscillators left in the buffer: the input of ring and FM.
    std::vector<float> modulator = testSignal(kFrame, 1);
    for (float& x : modulator) x *= 0.5f;
    std::vector<float> buffer(kFrame);
    for (auto _ : state) {
        buffer = modulator;
        osc.render(buffer.data(), kFrame);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    cpu::forceBaseline(false);
    setSampleCounters(state, kFrame);
}
BENCHMARK(BM_Oscillator)
    ->ArgNames({"mode", "ring", "baseline"})
    ->ArgsProduct({{1, 2, 3, 4, 5}, {0}, {0}})
    ->Args({3, 1, 0})
    ->ArgsProduct({{1, 2, 3, 5}, {0}, {1}});

// The triangle/saw at the colors whose segments have any width (40), widths
// that are powers of two (64, the symmetric triangle) and the nearly rising
// saw (127).
void BM_TriangleSaw(benchmark::State& state) {
    cpu::forceBaseline(state.range(1) != 0);
    Oscillator osc;
    osc.init(1234u);
    osc.noteValue = 57.0f;
    const float p[6] = {1.0f, 0.0f, 64.0f, 70.0f, float(state.range(0)), 100.0f};
    osc.setParams(p, kRates);
    std::vector<float> buffer(kFrame);
    for (auto _ : state) {
        osc.render(buffer.data(), kFrame);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    cpu::forceBaseline(false);
    setSampleCounters(state, kFrame);
}
BENCHMARK(BM_TriangleSaw)->ArgNames({"color", "baseline"})->ArgsProduct({{40, 64, 127}, {0, 1}});

// The filter costs the same in every mode but through; low-pass and the
// all-three sum stand for them.
void BM_StateVariableFilter(benchmark::State& state) {
    StateVariableFilter filter;
    filter.init();
    const float p[3] = {float(state.range(0)), 90.0f, 60.0f};
    filter.setParams(p, kRates);
    const std::vector<float> input = testSignal(kFrame, 1);
    std::vector<float> buffer(kFrame);
    for (auto _ : state) {
        filter.render(input.data(), buffer.data(), kFrame);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    setSampleCounters(state, kFrame);
}
BENCHMARK(BM_StateVariableFilter)->ArgName("mode")->Arg(1)->Arg(5);

// Many voices' filters side by side in lanes, with the processor's kernel or
// the baseline one: filter 1 of each voice, filter 2 after it in serial
// routing on the first voices, and the shaper's filter after those on the
// first voices again; time_per_sample counts the samples of every filter.
void BM_FilterLanes(benchmark::State& state) {
    const int first = int(state.range(0));
    const int second = int(state.range(1));
    const int third = int(state.range(2));
    cpu::forceBaseline(state.range(3) != 0);
    const int count = first + second + third;
    std::vector<StateVariableFilter> filters(static_cast<size_t>(count));
    std::vector<std::vector<float>> buffers;
    std::vector<FilterJob> jobs;
    const std::vector<float> input = testSignal(kFrame, 1);
    for (int k = 0; k < count; ++k) {
        filters[size_t(k)].init();
        const float p[3] = {float(1 + k % 5), 60.0f + float(k), 60.0f};
        filters[size_t(k)].setParams(p, kRates);
    }
    for (int k = 0; k < first; ++k) buffers.push_back(input);
    for (int k = 0; k < count; ++k) {
        const int voice = k < first ? k : k < first + second ? k - first : k - first - second;
        float* buffer = buffers[size_t(voice % first)].data();
        jobs.push_back({&filters[size_t(k)], buffer, buffer});
    }
    for (auto _ : state) {
        const FilterStage stages[] = {
            {jobs.data(), first}, {jobs.data() + first, second}, {jobs.data() + first + second, third}};
        renderFilterLanes(stages, 3, kFrame);
        benchmark::ClobberMemory();
    }
    cpu::forceBaseline(false);
    setSampleCounters(state, double(kFrame) * count);
}
BENCHMARK(BM_FilterLanes)
    ->ArgNames({"first", "second", "third", "baseline"})
    ->ArgsProduct({{1, 4, 8, 16, 32, 64}, {0}, {0}, {0, 1}})
    ->ArgsProduct({{1, 6, 20, 38}, {1}, {0}, {0, 1}})
    ->ArgsProduct({{16}, {16}, {0}, {0, 1}})
    ->ArgsProduct({{10}, {0}, {6}, {0, 1}})
    ->ArgsProduct({{20, 27}, {1}, {6}, {0, 1}})
    ->ArgsProduct({{40, 46}, {0}, {0}, {0, 1}});

// Shaper modes 0 to 9, mono (the voice's form) and stereo (the channel's).
void BM_Shaper(benchmark::State& state) {
    const int channels = state.range(1) ? 2 : 1;
    Shaper shaper;
    shaper.init();
    const float p[4] = {float(state.range(0)), 60.0f, 90.0f, 70.0f};
    shaper.setParams(p, kRates);
    const std::vector<float> input = testSignal(kFrame, channels);
    std::vector<float> buffer(input.size());
    for (auto _ : state) {
        buffer = input;
        if (channels == 2) shaper.renderStereo(buffer.data(), kFrame);
        else shaper.renderMono(buffer.data(), kFrame);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    setSampleCounters(state, kFrame);
}
BENCHMARK(BM_Shaper)->ArgNames({"mode", "stereo"})->ArgsProduct({benchmark::CreateDenseRange(0, 9, 1), {0, 1}});

// The overdrive alone, with the processor's kernel or the baseline one.
void BM_Overdrive(benchmark::State& state) {
    cpu::forceBaseline(state.range(0) != 0);
    Shaper shaper;
    shaper.init();
    const float p[4] = {1.0f, 60.0f, 90.0f, 70.0f};
    shaper.setParams(p, kRates);
    const std::vector<float> input = testSignal(kFrame, 1);
    std::vector<float> buffer(input.size());
    for (auto _ : state) {
        buffer = input;
        shaper.renderMono(buffer.data(), kFrame);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    cpu::forceBaseline(false);
    setSampleCounters(state, kFrame);
}
BENCHMARK(BM_Overdrive)->ArgName("baseline")->Arg(0)->Arg(1);

// The amplifier of many voices: their amplitude ramps side by side, then
// each voice's output added into one channel; time_per_sample counts the
// samples of every voice.
void BM_VoiceOutput(benchmark::State& state) {
    const int count = int(state.range(0));
    std::vector<Voice> voices(static_cast<size_t>(count));
    std::vector<VoiceScratch> scratch(static_cast<size_t>(count));
    std::vector<Voice*> list;
    std::vector<VoiceScratch*> scratchOf;
    const std::vector<float> input = testSignal(kFrame, 1);
    for (int k = 0; k < count; ++k) {
        Voice& v = voices[size_t(k)];
        v.panLeft = 0.6f;
        v.panRight = 0.8f;
        v.ampStep = 1e-4f * float(k + 1);
        std::copy(input.begin(), input.end(), scratch[size_t(k)].voiceBuffer);
        list.push_back(&v);
        scratchOf.push_back(&scratch[size_t(k)]);
    }
    std::vector<float> channel(2 * kFrame);
    for (auto _ : state) {
        for (Voice& v : voices) v.amp = 0.25f;
        Voice::rampGains(list.data(), scratchOf.data(), count, kFrame);
        for (int k = 0; k < count; ++k) voices[size_t(k)].renderOutput(scratch[size_t(k)], channel.data(), kFrame);
        benchmark::DoNotOptimize(channel.data());
        benchmark::ClobberMemory();
    }
    setSampleCounters(state, double(kFrame) * count);
}
BENCHMARK(BM_VoiceOutput)->ArgName("voices")->Arg(1)->Arg(4)->Arg(32);

// Voice parameters with every unit working: saw, noise and FM oscillators,
// both filters in parallel, the overdrive, both envelopes and LFOs.
void everyUnitOn(float* p) {
    const float values[59] = {
        40, 64,                       // pan, transpose
        1, 0, 64, 70, 30, 90,         // osc 1: saw
        4, 0, 80, 64, 64, 40,         // osc 2: noise
        5, 0, 76, 60, 64, 100,        // osc 3: FM
        1, 80, 60, 3, 70, 20,         // filters: low-pass, high-pass
        2, 80,                        // parallel, balance
        1, 50, 100, 70,               // shaper: overdrive
        20, 64, 100, 60, 64, 128,     // envelope 1
        10, 50, 80, 64, 64, 128,      // envelope 2
        4, 0, 0, 120, 0, 2, 40,       // LFO 1: sample-and-hold
        3, 1, 0, 90, 0, 0, 30,        // LFO 2: sine
        0,                            // oscillator key sync
    };
    for (int k = 0; k < 59; ++k) p[k] = values[k];
}

// One voice as the engine drives it: per frame the parameters, the update
// and the render of a whole frame.
void BM_VoiceEveryUnitOn(benchmark::State& state) {
    SeedSource seeds;
    seeds.setFixed(7);
    auto voice = std::make_unique<Voice>();
    voice->init(seeds);
    float p[59];
    everyUnitOn(p);
    voice->setParams(p, kRates);
    voice->start(57, 100, kRates);
    VoiceScratch scratch;
    std::vector<float> channel(2 * kFrame);
    for (auto _ : state) {
        p[21] = 70.0f + voice->lfo[0].out() * 0.5f;  // a modulated cutoff, as a route would give
        voice->setParams(p, kRates);
        voice->update();
        voice->render(channel.data(), kFrame, scratch);
        benchmark::DoNotOptimize(channel.data());
        benchmark::ClobberMemory();
    }
    setSampleCounters(state, kFrame);
}
BENCHMARK(BM_VoiceEveryUnitOn);

// A channel strip with every stage on (RMS compressor, bass shelf, overdrive
// and chorus) over a frame of stereo test signal, and its mix into the buses.
void BM_ChannelStrip(benchmark::State& state) {
    auto channel = std::make_unique<Channel>();
    std::vector<float> lines(2 * 2048);
    channel->chorus.attach(lines.data(), lines.data() + 2048, 2047);
    channel->init();
    const float p[kChannelParamCount] = {100, 60, 40, 0, 30, 1, 40, 100, 64, 90, 72, 20, 24, 50, 20, 96,
                                         2, 0, 0, 2, 76, 90, 20, 40, 64};
    channel->setParams(p, kRates);
    const std::vector<float> input = testSignal(kFrame, 2);
    std::vector<float> buffer(input.size()), scratch(input.size()), master(input.size()), reverb(kFrame),
        delay(kFrame);
    const MixBuses buses{master.data(), reverb.data(), delay.data(), scratch.data()};
    for (auto _ : state) {
        buffer = input;
        channel->setParams(p, kRates);
        channel->render(buffer.data(), kFrame, buses);
        benchmark::DoNotOptimize(master.data());
        benchmark::ClobberMemory();
    }
    setSampleCounters(state, kFrame);
}
BENCHMARK(BM_ChannelStrip);

// Linked RMS compressors over a frame of stereo test signal each, side by
// side as a set of strips runs them.
void BM_Compressors(benchmark::State& state) {
    const int units = int(state.range(0));
    std::vector<std::unique_ptr<Compressor>> compressors;
    std::vector<Compressor*> pointers;
    const float p[kCompressorParamCount] = {2, 0, 0, 2, 76, 90, 20, 40, 64};
    for (int u = 0; u < units; ++u) {
        compressors.push_back(std::make_unique<Compressor>());
        compressors.back()->init();
        compressors.back()->setParams(p, kRates);
        pointers.push_back(compressors.back().get());
    }
    const std::vector<float> input = testSignal(kFrame, 2);
    std::vector<std::vector<float>> buffers(static_cast<size_t>(units));
    std::vector<std::vector<float>> scratch(static_cast<size_t>(units), std::vector<float>(input.size()));
    std::vector<float*> bufferOf, scratchOf;
    for (int u = 0; u < units; ++u) {
        bufferOf.push_back(nullptr);
        scratchOf.push_back(scratch[size_t(u)].data());
    }
    for (auto _ : state) {
        for (int u = 0; u < units; ++u) {
            buffers[size_t(u)] = input;
            bufferOf[size_t(u)] = buffers[size_t(u)].data();
        }
        Compressor::renderSideBySide(pointers.data(), bufferOf.data(), scratchOf.data(), units, kFrame);
        benchmark::ClobberMemory();
    }
    setSampleCounters(state, double(kFrame) * units);
}
BENCHMARK(BM_Compressors)->ArgName("units")->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(8);

// The modulated delay over a frame: as a chorus with its LFO sweeping (in
// place on stereo test signal) and as the song's global delay with its LFO
// stopped (from a mono send into a mix).
void BM_ModDelay(benchmark::State& state) {
    const bool send = state.range(0) != 0;
    const int length = send ? 32768 : 2048;
    std::vector<float> lines(2 * size_t(length));
    ModDelay delay;
    delay.attach(lines.data(), lines.data() + length, length - 1);
    delay.init();
    const float chorus[kModDelayParamCount] = {90, 72, 20, 24, 50, 20, 96};
    const float global[kModDelayParamCount] = {100, 80, 62, 66, 0, 0, 64};
    delay.setParams(send ? global : chorus, kRates);
    const std::vector<float> input = testSignal(kFrame, send ? 1 : 2);
    std::vector<float> buffer(input.size()), mix(2 * kFrame);
    for (auto _ : state) {
        if (send) {
            delay.renderSend(input.data(), mix.data(), kFrame);
        } else {
            buffer = input;
            delay.renderInsert(buffer.data(), kFrame);
        }
        benchmark::ClobberMemory();
    }
    setSampleCounters(state, kFrame);
}
BENCHMARK(BM_ModDelay)->ArgName("send")->Arg(0)->Arg(1);

// The reverb alone on a frame of send, with the embedded song's parameters.
void BM_Reverb(benchmark::State& state) {
    auto reverb = std::make_unique<Reverb>();
    reverb->init();
    const float g[4] = {42, 112, 32, 63};
    reverb->setParams(g, kRates);
    const std::vector<float> bus = testSignal(kFrame, 1);
    std::vector<float> mix(2 * kFrame);
    for (auto _ : state) {
        reverb->render(bus.data(), mix.data(), kFrame);
        benchmark::DoNotOptimize(mix.data());
        benchmark::ClobberMemory();
    }
    setSampleCounters(state, kFrame);
}
BENCHMARK(BM_Reverb);

// The singing channel's formant synthesis on a frame of voice sound, reading
// a text of vowels that glide into one another.
void BM_SpeechSynth(benchmark::State& state) {
    auto speech = std::make_unique<SpeechSynth>();
    const char* texts[kSpeechTextSlots] = {"DHAX kwIHk brAHUHn fAAks jAHmps OWvER"};
    speech->setSampleRate(44100);
    speech->setTexts(texts);
    speech->init();
    const std::vector<float> sound = testSignal(kFrame, 2);
    std::vector<float> buffer(2 * kFrame);
    for (auto _ : state) {
        buffer = sound;
        speech->update();
        speech->render(buffer.data(), kFrame);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    setSampleCounters(state, kFrame);
}
BENCHMARK(BM_SpeechSynth);

// The master section: reverb, delay, cuts and compressor on a frame of sends
// and mix, with the embedded song's global parameters.
void BM_MasterSection(benchmark::State& state) {
    auto reverb = std::make_unique<Reverb>();
    auto delay = std::make_unique<ModDelay>();
    auto compressor = std::make_unique<Compressor>();
    std::vector<float> lines(2 * 32768);
    reverb->init();
    delay->attach(lines.data(), lines.data() + 32768, 32767);
    delay->init();
    compressor->init();
    MasterCut cut;
    const float g[kGlobalParamCount] = {42, 112, 32, 63, 100, 80, 62, 66, 40, 12, 64, 0, 121, 1, 0, 1, 2, 90, 32, 20, 64, 64};
    reverb->setParams(g, kRates);
    delay->setParams(g + 4, kRates);
    compressor->setParams(g + 13, kRates);
    cut.setParams(g[11], g[12], kRates);
    const std::vector<float> bus = testSignal(kFrame, 1), mixIn = testSignal(kFrame, 2);
    std::vector<float> mix(mixIn.size()), scratch(mixIn.size());
    for (auto _ : state) {
        mix = mixIn;
        reverb->render(bus.data(), mix.data(), kFrame);
        delay->renderSend(bus.data(), mix.data(), kFrame, cut);
        compressor->render(mix.data(), kFrame, scratch.data());
        benchmark::DoNotOptimize(mix.data());
        benchmark::ClobberMemory();
    }
    setSampleCounters(state, kFrame);
}
BENCHMARK(BM_MasterSection);

// The exact power of two on inputs spread over the cutoff and envelope range,
// as the per-frame conversions call it: so many that the branch predictors
// cannot learn their outcomes by heart. Reports time_per_call.
void BM_Pow2(benchmark::State& state) {
    constexpr int kInputs = 1 << 16;
    std::vector<float> in(kInputs), out(kInputs);
    uint32_t seed = 1;
    for (float& x : in) {
        seed = seed * 196314165u + 907633515u;
        x = -10.0f + 10.0f * float(seed >> 8) / 16777216.0f;
    }
    for (auto _ : state) {
        for (int i = 0; i < kInputs; ++i) out[size_t(i)] = dsp::pow2(in[size_t(i)]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["time_per_call"] = benchmark::Counter(double(state.iterations()) * kInputs,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Pow2);

// A frame boundary of a busy engine: every sounding voice's patch and
// modulation and its envelope and LFO step, then every channel's patch. 32
// voices on eight channels, four patches: the dense song's (LFOs on cutoff
// and pan), one whose envelope 2 sweeps the pitch, one with a fixed filter
// and one that the controllers alone modulate; the notes start again every
// 200 frames. Reports time_per_voice.
void BM_FrameBoundary(benchmark::State& state) {
    float p[59];
    everyUnitOn(p);
    PatchBytes dense;
    for (int k = 0; k < 59; ++k) dense.voice[size_t(k)] = uint8_t(p[k]);
    dense.polyphony = 4;
    dense.channel = {100, 60, 40, 0, 30, 1, 40, 100, 64, 80, 64, 20, 24, 60, 30, 96,
                     0, 0, 0, 0, 0, 0, 0, 0, 64};
    dense.routes = {{0, 100, 37}, {10, 90, 21}, {11, 80, 0}, {7, 127, 59}};
    PatchBytes sweep = dense, fixed = dense, steady = dense;
    sweep.voice[38] = 0;  // envelope 2: no attack, a decay of 40
    sweep.voice[39] = 40;
    sweep.voice[40] = 0;
    sweep.routes = {{0, 110, 37}, {9, 90, 1}, {7, 128, 59}};
    fixed.routes = {{0, 90, 37}, {8, 80, 21}, {7, 128, 59}};
    steady.routes = {{0, 100, 37}, {1, 90, 21}, {3, 100, 0}, {7, 128, 59}};
    const std::vector<uint8_t> bank = buildPatchBank({dense, sweep, fixed, steady});
    auto engine = std::make_unique<SynthEngine>();
    if (engine->init(bank.data(), 44100) != EngineResult::Ok) {
        state.SkipWithError("engine init failed");
        return;
    }
    constexpr int kChannels = 8;
    for (int c = 0; c < kChannels; ++c) {
        engine->channelControls[c][0] = uint8_t(c % 4);
        engine->channelControls[c][1] = 30;
        engine->channelControls[c][3] = 70;
    }
    auto startNotes = [&engine] {
        for (int v = 0; v < kVoiceCount; ++v) {
            engine->voiceChannel[v] = v % kChannels;
            engine->applyPatchToVoice(v);
            engine->voices[v].start(40 + v, 100, engine->rates);
        }
    };
    startNotes();
    constexpr int kFramesPerNote = 200;
    int frame = 0;
    for (auto _ : state) {
        if (++frame == kFramesPerNote) {
            frame = 0;
            startNotes();
        }
        for (int v = 0; v < kVoiceCount; ++v) {
            engine->applyPatchToVoice(v);
            engine->voices[v].update();
        }
        for (int c = 0; c < kChannelCount; ++c) engine->applyPatchToChannel(c);
        benchmark::ClobberMemory();
    }
    state.counters["time_per_voice"] = benchmark::Counter(double(state.iterations()) * kVoiceCount,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FrameBoundary);

// Eight channels, each repeating a four-note chord on every beat with a long
// release, keep all 32 voices sounding; their patches use every voice unit,
// and the chorus, reverb and delay run too.
std::vector<uint8_t> denseSong() {
    ImageWriter w;
    w.addTempo(0, 400000);
    PatchBytes patch;
    float p[59];
    everyUnitOn(p);
    for (int k = 0; k < 59; ++k) patch.voice[size_t(k)] = uint8_t(p[k]);
    patch.voice[36] = 110;  // long release: released notes go on sounding
    patch.polyphony = 4;
    patch.channel = {100, 60, 40, 0, 30, 1, 40, 100, 64, 80, 64, 20, 24, 60, 30, 96,
                     0, 0, 0, 0, 0, 0, 0, 0, 64};  // level, sends, bass, drive, chorus on
    patch.routes = {{0, 100, 37}, {10, 90, 21}, {11, 80, 0}, {7, 127, 59}};
    w.patchBank = buildPatchBank(std::vector<PatchBytes>(8, patch));
    w.globalBlock = {42, 112, 32, 63, 100, 80, 62, 66, 0, 0, 64, 0, 121, 0, 0, 1, 2, 90, 32, 20, 64, 64};
    constexpr uint32_t kBeat = 128;
    constexpr int kBeats = 400;  // 160 s: longer than any measurement renders
    for (int c = 0; c < 8; ++c) {
        w.addProgram(c, 0, uint8_t(c));
        for (int beat = 0; beat < kBeats; ++beat) {
            const uint8_t root = uint8_t(36 + 5 * c + (beat % 4) * 2);
            for (int step : {0, 4, 7, 11}) {
                w.addNote(c, uint32_t(beat) * kBeat + 1, uint8_t(root + step), 100);
                w.addNote(c, uint32_t(beat) * kBeat + kBeat / 2, uint8_t(root + step), 0);
            }
        }
    }
    return w.write();
}

// The whole engine through the player's render, in the feeder's piece size,
// on the calling thread alone or with a pool of threads (wall-clock time).
void BM_EngineDenseSong(benchmark::State& state) {
    static const std::vector<uint8_t> image = denseSong();
    WorkerPool pool(int(state.range(0)));
    auto player = std::make_unique<SongPlayer>();
    if (state.range(0) > 1) player->engine.setWorkSplit(pool.split());
    player->engine.fixSeeds(1);
    player->open(image.data(), nullptr);
    player->play();
    constexpr uint32_t kPiece = 926;
    std::vector<float> buffer(2 * kPiece);
    player->render(buffer.data(), kPiece);  // let the first chords start
    uint32_t busy = 0;
    for (auto _ : state) {
        player->render(buffer.data(), kPiece);
        benchmark::DoNotOptimize(buffer.data());
        uint32_t counts[kChannelCount + 1];
        player->engine.core().getVoiceCounts(counts);
        busy = counts[kChannelCount];
    }
    state.counters["voices"] = double(busy);
    setSampleCounters(state, kPiece);
}
BENCHMARK(BM_EngineDenseSong)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

// What a run of a frame's plan costs the pool beyond its pieces: ten free
// pieces, as many that each wait for one of them and one that waits for
// those, all empty.
void BM_WorkerPoolRun(benchmark::State& state) {
    constexpr int kFree = 10, kCount = 2 * kFree + 1;
    std::vector<int> waits(kCount, 0), firstFollower, followers, lanes;
    for (int k = 0; k < kCount; ++k) {
        firstFollower.push_back(int(followers.size()));
        lanes.push_back(k % int(state.range(0)));
        if (k < 2 * kFree) followers.push_back(k < kFree ? k + kFree : kCount - 1);
    }
    firstFollower.push_back(int(followers.size()));
    for (int after : followers) ++waits[size_t(after)];
    WorkerPool pool(int(state.range(0)));
    const WorkSplit split = pool.split();
    const WorkPlan plan{kCount, waits.data(), firstFollower.data(), followers.data(), lanes.data(),
                        [](void*, int) {}, nullptr};
    for (auto _ : state) split.run(split.context, plan);
}
BENCHMARK(BM_WorkerPoolRun)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

}  // namespace
