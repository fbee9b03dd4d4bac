// Generates the song "midnight-ride", an original synthwave piece in A minor, as raw signed 16-bit
// little-endian stereo PCM at 44,100 Hz. Runs on one thread; fixed seeds and no clock, so one build
// gives the same bytes on every run.
//
// Usage: make_song [output.raw]   (standard output when no file is named; the frame count goes to
// standard error). tools/make-song builds it and encodes the result with lame.
//
// Layout: a small synth (oscillators, envelope, filter), the instruments, the effects (echo,
// reverb), a sequencer that writes the score, and the mixer that renders and writes it.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// ---- Time grid ---------------------------------------------------------------------------------

constexpr int kRate = 44100;
constexpr long kStep = 6000; // one sixteenth note: 110.25 beats per minute
constexpr int kStepsPerBar = 16;
constexpr long kBar = kStep * kStepsPerBar;
constexpr int kBars = 80;
constexpr long kTail = kRate * 5 / 2; // the last chord and the reverb die away here
constexpr long kFrames = kBars * kBar + kTail;
constexpr double kPi = std::numbers::pi;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "make_song: %s\n", what);
    std::exit(1);
}

long frameAt(int bar, int step) {
    return bar * kBar + step * kStep;
}
long framesFor(double seconds) {
    return std::lround(seconds * kRate);
}
double secondsOf(long frames) {
    return static_cast<double>(frames) / kRate;
}
double noteHz(double midiNote) {
    return 440.0 * std::exp2((midiNote - 69.0) / 12.0);
}

// ---- Synth building blocks ---------------------------------------------------------------------

// xorshift32: white noise and every other random choice, always from a fixed seed.
class Noise {
  public:
    explicit Noise(std::uint32_t seed) : state_(seed != 0 ? seed : 0x9e3779b9u) {}
    // Uniform in [-1, 1).
    double next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<double>(state_ >> 8) / 8388608.0 - 1.0;
    }

  private:
    std::uint32_t state_;
};

// A phase in [0, 1) that advances by `dt` (frequency / rate) each sample.
struct Phase {
    double value = 0.0;
    double advance(double dt) {
        const double now = value;
        value += dt;
        value -= std::floor(value);
        return now;
    }
};

// Smooths the jump of a naive waveform at phase 0 (PolyBLEP), so saws and pulses don't alias.
double polyBlep(double t, double dt) {
    if (t < dt) {
        t /= dt;
        return t + t - t * t - 1.0;
    }
    if (t > 1.0 - dt) {
        t = (t - 1.0) / dt;
        return t * t + t + t + 1.0;
    }
    return 0.0;
}

double sawWave(double t, double dt) {
    return 2.0 * t - 1.0 - polyBlep(t, dt);
}

double pulseWave(double t, double dt, double width) {
    double falling = t + 1.0 - width;
    falling -= std::floor(falling);
    const double naive = t < width ? 1.0 : -1.0;
    return naive + polyBlep(t, dt) - polyBlep(falling, dt) - (2.0 * width - 1.0);
}

double sineWave(double t) {
    return std::sin(2.0 * kPi * t);
}

// State-variable filter in trapezoidal form: stays stable while its cutoff moves every sample.
class Filter {
  public:
    struct Out {
        double low, band, high;
    };
    Out process(double x, double cutoffHz, double q) {
        const double g = std::tan(kPi * std::clamp(cutoffHz, 20.0, 0.45 * kRate) / kRate);
        const double k = 1.0 / q;
        const double a1 = 1.0 / (1.0 + g * (g + k));
        const double a2 = g * a1;
        const double a3 = g * a2;
        const double v3 = x - s2_;
        const double v1 = a1 * s1_ + a2 * v3;
        const double v2 = s2_ + a2 * s1_ + a3 * v3;
        s1_ = 2.0 * v1 - s1_;
        s2_ = 2.0 * v2 - s2_;
        return {v2, v1, x - k * v1 - v2};
    }
    double low(double x, double cutoffHz, double q) { return process(x, cutoffHz, q).low; }
    double band(double x, double cutoffHz, double q) { return process(x, cutoffHz, q).band; }
    double high(double x, double cutoffHz, double q) { return process(x, cutoffHz, q).high; }

  private:
    double s1_ = 0.0;
    double s2_ = 0.0;
};

// Attack, decay to the sustain level, release after the gate: linear attack, exponential curves.
// The release reaches exactly zero after five time constants, so a note's end never clicks.
struct Envelope {
    double attack, decay, sustain, release; // seconds, seconds, level, seconds

    static constexpr double kReleaseSpan = 5.0;

    double at(double t, double gate) const {
        if (t < gate)
            return held(t);
        const double floorLevel = std::exp(-kReleaseSpan);
        const double fall = (std::exp(-(t - gate) / release) - floorLevel) / (1.0 - floorLevel);
        return held(gate) * std::max(0.0, fall);
    }
    double length(double gate) const { return gate + release * kReleaseSpan; }

  private:
    double held(double t) const {
        if (t < attack)
            return t / attack;
        return sustain + (1.0 - sustain) * std::exp(-(t - attack) / decay);
    }
};

// A plain decay from 1 towards 0 with a short fade at `length` seconds, for drums.
double hit(double t, double attack, double decay, double length) {
    const double rise = t < attack ? t / attack : 1.0;
    const double fadeStart = length * 0.85;
    const double fade = t < fadeStart ? 1.0 : std::max(0.0, (length - t) / (length - fadeStart));
    return rise * std::exp(-t / decay) * fade;
}

// ---- Score -------------------------------------------------------------------------------------

enum class Instrument {
    Pad,
    Bass,
    Arp,
    Lead,
    Bell,
    Kick,
    Snare,
    Clap,
    ClosedHat,
    OpenHat,
    Crash,
    Riser
};

struct Event {
    Instrument instrument;
    long start;      // first frame
    long length;     // frames the note is held
    double note;     // MIDI note number; drums ignore it
    double velocity; // 0 to 1
    double tone;     // brightness: a filter cutoff in Hz for the synths
};

using Score = std::vector<Event>;

// ---- Mixer -------------------------------------------------------------------------------------

// Where a sound goes: its stereo position, its sends to the effects and how much the kick ducks it.
struct Place {
    double left, right, echo, reverb, pump;

    static Place at(double pan, double echo, double reverb, double pump = 0.0) {
        const double angle = (pan + 1.0) * kPi / 4.0; // constant power
        return {std::cos(angle), std::sin(angle), echo, reverb, pump};
    }
};

class Mix {
  public:
    Mix() : left(kFrames), right(kFrames), echoSend(kFrames), reverbSend(kFrames), duck(kFrames) {}

    void add(long frame, double x, const Place &place) {
        if (frame < 0 || frame >= kFrames)
            return;
        const auto i = static_cast<std::size_t>(frame);
        x *= 1.0 - place.pump * duck[i];
        left[i] += static_cast<float>(x * place.left);
        right[i] += static_cast<float>(x * place.right);
        echoSend[i] += static_cast<float>(x * place.echo);
        reverbSend[i] += static_cast<float>(x * place.reverb);
    }

    std::vector<float> left, right;
    std::vector<float> echoSend, reverbSend; // mono sends
    std::vector<float> duck;                 // 0 to 1: how far the last kick pushes the pad down
};

// The side-chain "pump": after each kick the ducked sounds dip and swell back in a quarter second.
void markKicks(Mix &mix, const Score &score) {
    const long span = framesFor(0.4);
    for (const Event &e : score) {
        if (e.instrument != Instrument::Kick)
            continue;
        for (long i = 0; i < span && e.start + i < kFrames; ++i) {
            const double t = secondsOf(i);
            const double amount = t < 0.005 ? t / 0.005 : std::exp(-(t - 0.005) / 0.11);
            float &d = mix.duck[static_cast<std::size_t>(e.start + i)];
            d = std::max(d, static_cast<float>(amount * e.velocity));
        }
    }
}

// ---- Instruments -------------------------------------------------------------------------------

// Warm pad: three detuned saws spread across the stereo field, lowpassed, with a slow filter drift.
void playPad(Mix &mix, const Event &e, Noise &rng) {
    const Envelope env{0.35, 1.6, 0.75, 0.9};
    const double gate = secondsOf(e.length);
    const long frames = framesFor(env.length(gate));
    constexpr std::array<double, 3> detune{-0.09, 0.0, 0.08};
    constexpr std::array<double, 3> pans{-0.75, 0.0, 0.75};
    for (std::size_t v = 0; v < detune.size(); ++v) {
        const double dt = noteHz(e.note + detune[v]) / kRate;
        Phase phase{(rng.next() + 1.0) * 0.5};
        Filter filter;
        const Place place = Place::at(pans[v], 0.0, 0.4, 0.55);
        for (long i = 0; i < frames; ++i) {
            const double t = secondsOf(i);
            const double drift = 1.0 + 0.25 * std::sin(2.0 * kPi * 0.11 * secondsOf(e.start + i));
            const double y = filter.low(sawWave(phase.advance(dt), dt), e.tone * drift, 0.8);
            mix.add(e.start + i, y * env.at(t, gate) * e.velocity * 0.06, place);
        }
    }
}

// Bass: saw plus a sine an octave's worth of weight underneath, with a plucky filter envelope.
void playBass(Mix &mix, const Event &e, Noise &) {
    const Envelope env{0.003, 0.3, 0.6, 0.05};
    const double gate = secondsOf(e.length);
    const long frames = framesFor(env.length(gate));
    const double dt = noteHz(e.note) / kRate;
    Phase saw, sub;
    Filter filter;
    const Place place = Place::at(0.0, 0.0, 0.02, 0.35);
    for (long i = 0; i < frames; ++i) {
        const double t = secondsOf(i);
        const double x = 0.6 * sawWave(saw.advance(dt), dt) + 0.7 * sineWave(sub.advance(dt));
        const double cutoff = 140.0 + e.tone * e.velocity * std::exp(-t / 0.09);
        const double y = filter.low(x, cutoff, 1.3);
        mix.add(e.start + i, y * env.at(t, gate) * e.velocity * 0.36, place);
    }
}

// Arpeggio pluck: pulse and saw through a snapping lowpass, sent to the ping-pong echo.
void playArp(Mix &mix, const Event &e, Noise &rng) {
    const Envelope env{0.002, 0.16, 0.0, 0.12};
    const double gate = secondsOf(e.length);
    const long frames = framesFor(env.length(gate));
    const double dt1 = noteHz(e.note) / kRate;
    const double dt2 = noteHz(e.note + 0.06) / kRate;
    Phase pulse{(rng.next() + 1.0) * 0.5}, saw{(rng.next() + 1.0) * 0.5};
    Filter filter;
    const Place place = Place::at(-0.35, 0.35, 0.25, 0.3);
    for (long i = 0; i < frames; ++i) {
        const double t = secondsOf(i);
        const double x =
            0.55 * pulseWave(pulse.advance(dt1), dt1, 0.35) + 0.45 * sawWave(saw.advance(dt2), dt2);
        const double y = filter.low(x, 300.0 + e.tone * std::exp(-t / 0.12), 1.1);
        mix.add(e.start + i, y * env.at(t, gate) * e.velocity * 0.25, place);
    }
}

// Lead: two detuned saws (slightly left and right) and a square an octave down, delayed vibrato.
void playLead(Mix &mix, const Event &e, Noise &rng) {
    const Envelope env{0.02, 0.5, 0.7, 0.22};
    const double gate = secondsOf(e.length);
    const long frames = framesFor(env.length(gate));
    Phase sawL{(rng.next() + 1.0) * 0.5}, sawR{(rng.next() + 1.0) * 0.5}, square;
    Filter filterL, filterR;
    const Place left = Place::at(-0.22, 0.25, 0.3);
    const Place right = Place::at(0.22, 0.25, 0.3);
    for (long i = 0; i < frames; ++i) {
        const double t = secondsOf(i);
        const double depth = 0.12 * std::clamp((t - 0.2) / 0.3, 0.0, 1.0);
        const double note = e.note + depth * std::sin(2.0 * kPi * 5.3 * t);
        const double dtL = noteHz(note - 0.07) / kRate;
        const double dtR = noteHz(note + 0.07) / kRate;
        const double dtSub = noteHz(note - 12.0) / kRate;
        const double body = 0.25 * pulseWave(square.advance(dtSub), dtSub, 0.5);
        const double cutoff = 1200.0 + e.tone + 2600.0 * std::exp(-t / 0.25);
        const double level = env.at(t, gate) * e.velocity * 0.13;
        mix.add(e.start + i,
                filterL.low(sawWave(sawL.advance(dtL), dtL) + body, cutoff, 0.9) * level, left);
        mix.add(e.start + i,
                filterR.low(sawWave(sawR.advance(dtR), dtR) + body, cutoff, 0.9) * level, right);
    }
}

// Glassy bell: two-operator FM with an inharmonic ratio and a fast-falling index.
void playBell(Mix &mix, const Event &e, Noise &) {
    const Envelope env{0.002, 0.9, 0.0, 0.5};
    const double gate = secondsOf(e.length);
    const long frames = framesFor(env.length(gate));
    const double f = noteHz(e.note);
    Phase carrier, modulator, fundamental;
    const Place place = Place::at(0.25, 0.3, 0.45);
    for (long i = 0; i < frames; ++i) {
        const double t = secondsOf(i);
        const double index = 1.2 * std::exp(-t / 0.3) + 0.15;
        const double m = sineWave(modulator.advance(3.5 * f / kRate));
        const double c = std::sin(2.0 * kPi * carrier.advance(f / kRate) + index * m);
        const double x = 0.7 * c + 0.3 * sineWave(fundamental.advance(f / kRate));
        mix.add(e.start + i, x * env.at(t, gate) * e.velocity * 0.17, place);
    }
}

// Kick: a sine falling from about 166 Hz to 46 Hz, softly saturated, with a click on top.
void playKick(Mix &mix, const Event &e, Noise &rng) {
    const double length = 0.5;
    const long frames = framesFor(length);
    Phase phase;
    Filter clickFilter;
    const Place place = Place::at(0.0, 0.0, 0.0);
    for (long i = 0; i < frames; ++i) {
        const double t = secondsOf(i);
        const double f = 46.0 + 120.0 * std::exp(-t / 0.03);
        const double body = std::tanh(1.6 * sineWave(phase.advance(f / kRate))) / std::tanh(1.6);
        const double click = clickFilter.low(rng.next(), 3500.0, 0.7) * std::exp(-t / 0.004);
        const double x = body * hit(t, 0.002, 0.22, length) + 0.3 * click;
        mix.add(e.start + i, x * e.velocity * 0.45, place);
    }
}

// Snare: a short falling tone and a longer burst of highpassed noise.
void playSnare(Mix &mix, const Event &e, Noise &rng) {
    const double length = 0.35;
    const long frames = framesFor(length);
    Phase phase;
    Filter noiseFilter;
    const Place place = Place::at(0.05, 0.0, 0.22);
    for (long i = 0; i < frames; ++i) {
        const double t = secondsOf(i);
        const double tone = sineWave(phase.advance((180.0 + 60.0 * std::exp(-t / 0.02)) / kRate));
        const double noise = noiseFilter.high(rng.next(), 1500.0, 0.7);
        const double x =
            0.5 * tone * hit(t, 0.001, 0.06, length) + 0.8 * noise * hit(t, 0.001, 0.12, length);
        mix.add(e.start + i, x * e.velocity * 0.32, place);
    }
}

// Clap: three quick bursts of band-passed noise and a short tail.
void playClap(Mix &mix, const Event &e, Noise &rng) {
    const double length = 0.4;
    const long frames = framesFor(length);
    Filter filter;
    const Place place = Place::at(-0.08, 0.0, 0.35);
    for (long i = 0; i < frames; ++i) {
        const double t = secondsOf(i);
        double env = 0.0;
        for (int burst = 0; burst < 3; ++burst) {
            const double since = t - 0.011 * burst;
            if (since >= 0.0 && burst < 2)
                env = std::max(env, std::exp(-since / 0.006));
            else if (since >= 0.0)
                env = std::max(env, hit(since, 0.0005, 0.11, length - 0.022));
        }
        const double x = filter.band(rng.next(), 1100.0, 1.2) * env;
        mix.add(e.start + i, x * e.velocity * 0.6, place);
    }
}

// Metal for the hats and the crash: six detuned squares (the classic drum-machine recipe) and
// noise.
class Metal {
  public:
    explicit Metal(Noise &rng) : rng_(rng) {}
    double next() {
        static constexpr std::array<double, 6> kHz{205.3, 304.4, 369.6, 522.7, 540.0, 800.0};
        double sum = 0.0;
        for (std::size_t k = 0; k < kHz.size(); ++k) {
            const double dt = kHz[k] * 1.7 / kRate;
            sum += pulseWave(phases_[k].advance(dt), dt, 0.5);
        }
        return 0.5 * sum / kHz.size() + 0.5 * rng_.next();
    }

  private:
    Noise &rng_;
    std::array<Phase, 6> phases_{};
};

void playHat(Mix &mix, const Event &e, Noise &rng, bool open) {
    const double length = open ? 0.6 : 0.15;
    const double decay = open ? 0.22 : 0.03;
    const long frames = framesFor(length);
    Metal metal(rng);
    Filter filter;
    const Place place = Place::at(0.3, 0.0, open ? 0.12 : 0.08);
    const double level = open ? 0.19 : 0.26;
    for (long i = 0; i < frames; ++i) {
        const double t = secondsOf(i);
        const double x = filter.high(metal.next(), 7000.0, 0.8) * hit(t, 0.0005, decay, length);
        mix.add(e.start + i, x * e.velocity * level, place);
    }
}

// Crash: two independent metal sources, hard left and right, ringing for a few seconds.
void playCrash(Mix &mix, const Event &e, Noise &rng) {
    const double length = 3.0;
    const long frames = framesFor(length);
    Noise other(0xc0ffee11u);
    Metal metalL(rng), metalR(other);
    Filter filterL, filterR;
    const Place left = Place::at(-0.6, 0.0, 0.2);
    const Place right = Place::at(0.6, 0.0, 0.2);
    for (long i = 0; i < frames; ++i) {
        const double t = secondsOf(i);
        const double env = hit(t, 0.001, 0.9, length) * e.velocity * 0.13;
        mix.add(e.start + i, filterL.high(metalL.next(), 4000.0, 0.7) * env, left);
        mix.add(e.start + i, filterR.high(metalR.next(), 4000.0, 0.7) * env, right);
    }
}

// Riser: noise through a band-pass that sweeps up over the event, swelling, wandering L to R.
void playRiser(Mix &mix, const Event &e, Noise &rng) {
    const double length = secondsOf(e.length);
    Filter filter;
    for (long i = 0; i < e.length; ++i) {
        const double t = secondsOf(i);
        const double u = t / length;
        const double cutoff = 300.0 * std::pow(8000.0 / 300.0, u);
        const double fade = std::min(1.0, (length - t) / 0.02);
        const double x = filter.band(rng.next(), cutoff, 2.0) * u * u * fade;
        const Place place = Place::at(0.5 * std::sin(2.0 * kPi * 0.5 * t), 0.1, 0.4);
        mix.add(e.start + i, x * e.velocity * 0.12, place);
    }
}

void play(Mix &mix, const Event &e, Noise &rng) {
    switch (e.instrument) {
    case Instrument::Pad:
        return playPad(mix, e, rng);
    case Instrument::Bass:
        return playBass(mix, e, rng);
    case Instrument::Arp:
        return playArp(mix, e, rng);
    case Instrument::Lead:
        return playLead(mix, e, rng);
    case Instrument::Bell:
        return playBell(mix, e, rng);
    case Instrument::Kick:
        return playKick(mix, e, rng);
    case Instrument::Snare:
        return playSnare(mix, e, rng);
    case Instrument::Clap:
        return playClap(mix, e, rng);
    case Instrument::ClosedHat:
        return playHat(mix, e, rng, false);
    case Instrument::OpenHat:
        return playHat(mix, e, rng, true);
    case Instrument::Crash:
        return playCrash(mix, e, rng);
    case Instrument::Riser:
        return playRiser(mix, e, rng);
    }
}

// ---- Effects -----------------------------------------------------------------------------------

// Ping-pong echo on a dotted eighth: the first repeat on the left, the next on the right, and so
// on, each a little darker. Part of the echo also feeds the reverb.
void applyEcho(Mix &mix) {
    const auto delay = static_cast<std::size_t>(3 * kStep);
    std::vector<float> lineL(delay), lineR(delay);
    const double feedback = 0.42;
    const double damp = 1.0 - std::exp(-2.0 * kPi * 3000.0 / kRate);
    double darkL = 0.0, darkR = 0.0;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(kFrames); ++i) {
        const double outL = lineL[pos];
        const double outR = lineR[pos];
        darkL += damp * (outL - darkL);
        darkR += damp * (outR - darkR);
        lineL[pos] = static_cast<float>(mix.echoSend[i] + feedback * darkR);
        lineR[pos] = static_cast<float>(feedback * darkL);
        pos = pos + 1 == delay ? 0 : pos + 1;
        mix.left[i] += static_cast<float>(0.7 * outL);
        mix.right[i] += static_cast<float>(0.7 * outR);
        mix.reverbSend[i] += static_cast<float>(0.15 * (outL + outR));
    }
}

// Freeverb's design: eight damped combs in parallel and four allpasses in series per side, the
// right side's delays a little longer than the left's, after a short pre-delay.
class Comb {
  public:
    explicit Comb(std::size_t length) : buffer_(length) {}
    double process(double x, double feedback, double damp) {
        const double y = buffer_[pos_];
        filtered_ = y * (1.0 - damp) + filtered_ * damp;
        buffer_[pos_] = static_cast<float>(x + filtered_ * feedback);
        pos_ = pos_ + 1 == buffer_.size() ? 0 : pos_ + 1;
        return y;
    }

  private:
    std::vector<float> buffer_;
    std::size_t pos_ = 0;
    double filtered_ = 0.0;
};

class Allpass {
  public:
    explicit Allpass(std::size_t length) : buffer_(length) {}
    double process(double x) {
        const double stored = buffer_[pos_];
        buffer_[pos_] = static_cast<float>(x + stored * 0.5);
        pos_ = pos_ + 1 == buffer_.size() ? 0 : pos_ + 1;
        return stored - x;
    }

  private:
    std::vector<float> buffer_;
    std::size_t pos_ = 0;
};

class ReverbSide {
  public:
    explicit ReverbSide(std::size_t spread) {
        for (std::size_t length : {1116u, 1188u, 1277u, 1356u, 1422u, 1491u, 1557u, 1617u})
            combs_.emplace_back(length + spread);
        for (std::size_t length : {556u, 441u, 341u, 225u})
            allpasses_.emplace_back(length + spread);
    }
    double process(double x) {
        double sum = 0.0;
        for (Comb &comb : combs_)
            sum += comb.process(x * 0.015, 0.86, 0.3);
        for (Allpass &allpass : allpasses_)
            sum = allpass.process(sum);
        return sum;
    }

  private:
    std::vector<Comb> combs_;
    std::vector<Allpass> allpasses_;
};

void applyReverb(Mix &mix) {
    const auto preDelay = static_cast<std::size_t>(framesFor(0.02));
    ReverbSide sideL(0), sideR(23);
    Filter lowCut;
    const double wet = 2.0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(kFrames); ++i) {
        const double in =
            i >= preDelay ? lowCut.high(mix.reverbSend[i - preDelay], 200.0, 0.7) : 0.0;
        mix.left[i] += static_cast<float>(wet * sideL.process(in));
        mix.right[i] += static_cast<float>(wet * sideR.process(in));
    }
}

// ---- Sequencer ---------------------------------------------------------------------------------

struct Chord {
    std::string_view name;
    int bass;                 // MIDI note of the bass root
    std::array<int, 3> tones; // the pad's voicing, close to middle C
};

constexpr std::array kChords{
    Chord{"Am", 33, {57, 60, 64}}, Chord{"F", 29, {57, 60, 65}},  Chord{"C", 36, {55, 60, 64}},
    Chord{"G", 31, {55, 59, 62}},  Chord{"Em", 28, {55, 59, 64}}, Chord{"E", 28, {56, 59, 64}},
    Chord{"Dm", 38, {57, 62, 65}},
};

const Chord &chordNamed(std::string_view name) {
    for (const Chord &chord : kChords)
        if (chord.name == name)
            return chord;
    fail("unknown chord in a progression");
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = text.find_first_not_of(' ', pos);
        if (start == std::string_view::npos)
            break;
        const std::size_t end = std::min(text.find(' ', start), text.size());
        out.push_back(text.substr(start, end - start));
        pos = end;
    }
    return out;
}

enum class Part { Intro, Verse, Chorus, Bridge, Outro };

struct Section {
    Part part;
    int bars;
    std::string_view chords; // one chord a bar, repeated to fill the section
};

constexpr std::array kForm{
    Section{Part::Intro, 8, "Am F C G"},           Section{Part::Verse, 16, "Am F C G"},
    Section{Part::Chorus, 8, "F G Am Em F G E E"}, Section{Part::Verse, 16, "Am F C G"},
    Section{Part::Chorus, 8, "F G Am Em F G E E"}, Section{Part::Bridge, 8, "Dm Em F G Dm Em F E"},
    Section{Part::Chorus, 8, "F G Am Em F G E E"}, Section{Part::Outro, 8, "Am F C G Am F G Am"},
};

static_assert([] {
    int bars = 0;
    for (const Section &section : kForm)
        bars += section.bars;
    return bars == kBars;
}());

// Melodies: a note name with its octave ("E5", "G#5") or "-" for a rest, then ":" and the length in
// sixteenths; "|" marks a bar line.
constexpr std::string_view kIntroMotif =
    "E5:6 D5:2 C5:4 E5:4 | A5:8 G5:4 F5:4 | E5:6 D5:2 C5:4 G4:4 | B4:8 D5:8";
constexpr std::string_view kVerseA =
    "-:2 E5:2 A5:2 G5:2 E5:4 C5:2 D5:2 | C5:6 A4:2 C5:2 D5:2 E5:4 | "
    "G5:2 E5:2 G5:2 A5:2 G5:4 E5:2 D5:2 | D5:8 B4:4 -:4";
constexpr std::string_view kVerseB =
    "-:2 E5:2 A5:2 B5:2 C6:4 B5:2 A5:2 | A5:4 G5:2 F5:2 E5:4 C5:4 | "
    "E5:2 G5:2 E5:2 D5:2 C5:4 D5:2 E5:2 | D5:12 -:4";
constexpr std::string_view kVerseC = "-:2 E5:2 A5:2 B5:2 C6:4 D6:2 C6:2 | A5:6 G5:2 F5:4 A5:4 | "
                                     "G5:2 E5:2 C5:2 E5:2 G5:4 A5:2 B5:2 | D6:6 C6:2 B5:4 G5:4";
constexpr std::string_view kChorus =
    "A5:6 G5:2 A5:4 C6:4 | B5:6 A5:2 G5:4 D5:4 | E5:6 A5:2 C6:4 E6:4 | "
    "D6:4 C6:2 B5:2 G5:8 | A5:6 G5:2 A5:4 C6:4 | D6:6 C6:2 B5:4 G5:4 | "
    "G#5:6 B5:2 E6:4 D6:4 | B5:8 G#5:4 E5:4";
constexpr std::string_view kBridgeA =
    "F5:4 E5:4 D5:4 A4:4 | G5:4 E5:4 B4:8 | A5:4 G5:4 F5:4 C5:4 | "
    "B5:4 A5:4 G5:4 D5:4";
constexpr std::string_view kBridgeB =
    "F5:4 A5:4 D6:8 | E6:4 D6:2 B5:2 G5:8 | A5:4 C6:4 A5:4 F5:4 | "
    "E5:8 G#5:4 B5:4";
constexpr std::string_view kOutroEnd = "E5:8 C5:8 | A4:8 C5:4 F5:4 | D5:8 B4:8 | A4:16";

int parseNote(std::string_view name) {
    static constexpr std::array<int, 7> kPitch{9, 11, 0, 2, 4, 5, 7}; // A B C D E F G
    if (name.empty() || name[0] < 'A' || name[0] > 'G')
        fail("bad note name in a melody");
    int pitch = kPitch[static_cast<std::size_t>(name[0] - 'A')];
    std::size_t pos = 1;
    if (pos < name.size() && (name[pos] == '#' || name[pos] == 'b'))
        pitch += name[pos++] == '#' ? 1 : -1;
    if (pos + 1 != name.size() || name[pos] < '0' || name[pos] > '9')
        fail("bad octave in a melody");
    return 12 * (name[pos] - '0' + 1) + pitch;
}

class Sequencer {
  public:
    Score score;

    // Lays a melody from the start of `bar`; notes on the beat are a little stronger.
    void line(Instrument instrument, int bar, std::string_view melody, int transpose,
              double velocity, double tone, double legato = 0.92) {
        int step = 0;
        for (std::string_view word : words(melody)) {
            if (word == "|") {
                if (step % kStepsPerBar != 0)
                    fail("a melody's bar does not add up to sixteen steps");
                continue;
            }
            const std::size_t colon = word.find(':');
            if (colon == std::string_view::npos)
                fail("a melody note has no length");
            int steps = 0;
            const std::string_view count = word.substr(colon + 1);
            const auto parsed = std::from_chars(count.data(), count.data() + count.size(), steps);
            if (parsed.ec != std::errc{} || parsed.ptr != count.data() + count.size() || steps <= 0)
                fail("bad note length in a melody");
            const std::string_view name = word.substr(0, colon);
            if (name != "-") {
                const double accent = step % 4 == 0 ? 1.0 : 0.85;
                score.push_back(
                    {instrument, frameAt(bar, step), std::lround(steps * kStep * legato),
                     static_cast<double>(parseNote(name) + transpose), velocity * accent, tone});
            }
            step += steps;
        }
    }

    // A drum bar: 'x' a full hit, 'o' a soft one, '.' nothing, one character per sixteenth.
    void drums(Instrument instrument, int bar, std::string_view pattern, double velocity) {
        checkBar(pattern);
        for (int step = 0; step < kStepsPerBar; ++step) {
            const char c = pattern[static_cast<std::size_t>(step)];
            if (c == '.')
                continue;
            const double strength = (c == 'x' ? 1.0 : 0.55) * (0.92 + 0.08 * feel_.next());
            score.push_back({instrument, frameAt(bar, step), kStep, 0.0, velocity * strength, 0.0});
        }
    }

    // A snare roll that grows from soft to full across the bar.
    void roll(int bar, double velocity) {
        for (int step = 0; step < kStepsPerBar; ++step)
            score.push_back({Instrument::Snare, frameAt(bar, step), kStep, 0.0,
                             velocity * (0.25 + 0.75 * step / (kStepsPerBar - 1)), 0.0});
    }

    // A bass bar over `chord`: 'R' the root, 'O' its octave, 'F' its fifth, '-' holds.
    // Short notes are played staccato, long ones held.
    void bass(int bar, const Chord &chord, std::string_view pattern, double velocity, double tone) {
        checkBar(pattern);
        for (int step = 0; step < kStepsPerBar; ++step) {
            const char c = pattern[static_cast<std::size_t>(step)];
            if (c == '-')
                continue;
            int next = step + 1;
            while (next < kStepsPerBar && pattern[static_cast<std::size_t>(next)] == '-')
                ++next;
            const int span = next - step;
            const int interval = c == 'O' ? 12 : c == 'F' ? 7 : 0;
            score.push_back({Instrument::Bass, frameAt(bar, step),
                             std::lround(span * kStep * (span <= 2 ? 0.7 : 0.95)),
                             static_cast<double>(chord.bass + interval), velocity, tone});
        }
    }

    // Sixteenths up and down through the chord across two octaves above the pad.
    void arp(int bar, const Chord &chord, double velocity, double tone) {
        static constexpr std::array<int, 8> kOrder{0, 1, 2, 3, 4, 3, 2, 1};
        for (int step = 0; step < kStepsPerBar; ++step) {
            const int index = kOrder[static_cast<std::size_t>(step % 8)];
            const int note =
                chord.tones[static_cast<std::size_t>(index % 3)] + 12 * (1 + index / 3);
            const double accent = step % 4 == 0 ? 1.0 : 0.72;
            score.push_back({Instrument::Arp, frameAt(bar, step), kStep / 2,
                             static_cast<double>(note), velocity * accent, tone});
        }
    }

    void pad(int bar, const Chord &chord, double velocity, double tone, long length = kBar) {
        for (int note : chord.tones)
            score.push_back({Instrument::Pad, frameAt(bar, 0), length, static_cast<double>(note),
                             velocity, tone});
    }

    void once(Instrument instrument, int bar, double velocity, long length = kStep) {
        score.push_back({instrument, frameAt(bar, 0), length, 0.0, velocity, 0.0});
    }

  private:
    static void checkBar(std::string_view pattern) {
        if (pattern.size() != kStepsPerBar)
            fail("a pattern is not sixteen steps long");
    }
    Noise feel_{0x0badf00du};
};

constexpr std::string_view kEighthHats = "x.o.x.o.x.o.x.o.";
constexpr std::string_view kSixteenthHats = "xoxoxoxoxoxoxoxo";
constexpr std::string_view kFourOnTheFloor = "x...x...x...x...";
constexpr std::string_view kBackbeat = "....x.......x...";
constexpr std::string_view kWholeNote = "R---------------";

void intro(Sequencer &s, int bar, int b, const Chord &chord) {
    s.pad(bar, chord, 0.8, 400.0 + 300.0 * b);
    if (b >= 2)
        s.arp(bar, chord, 0.35 + 0.06 * (b - 2), 600.0 + 250.0 * (b - 2));
    if (b >= 4) {
        s.bass(bar, chord, kWholeNote, 0.7, 500.0);
        s.drums(Instrument::ClosedHat, bar, kEighthHats, 0.5 + 0.1 * (b - 4));
    }
    if (b >= 6)
        s.drums(Instrument::Kick, bar, kFourOnTheFloor, 0.8);
    if (b == 7) {
        s.drums(Instrument::Snare, bar, "............xoxx", 0.7);
        s.once(Instrument::Riser, bar, 1.0, kBar);
    }
}

void verse(Sequencer &s, int bar, int b, const Chord &chord, int count) {
    const bool last = b == 15;
    s.pad(bar, chord, 0.7, 1600.0);
    s.bass(bar, chord, "R-R-O-R-R-R-O-R-", 0.9, 1400.0);
    if (count == 2 || b >= 8)
        s.arp(bar, chord, 0.45, 1800.0);
    s.drums(Instrument::Kick, bar, "x.....x.x.......", 1.0);
    s.drums(Instrument::Snare, bar, last ? "....x.......xoxx" : kBackbeat, 0.9);
    s.drums(Instrument::ClosedHat, bar, last ? "xoxoxoxoxoxo...." : kSixteenthHats, 0.8);
    if (b == 0)
        s.once(Instrument::Crash, bar, 0.8);
    if (last)
        s.once(Instrument::Riser, bar, 0.8, kBar);
}

void chorus(Sequencer &s, int bar, int b, const Chord &chord) {
    const bool last = b == 7;
    s.pad(bar, chord, 0.95, 2800.0);
    s.bass(bar, chord, "R-RRO-RRR-RRO-RO", 1.0, 2000.0);
    s.arp(bar, chord, 0.5, 3000.0);
    s.drums(Instrument::Kick, bar, last ? "x...x...x...x.x." : kFourOnTheFloor, 1.0);
    s.drums(Instrument::Clap, bar, kBackbeat, 0.9);
    s.drums(Instrument::Snare, bar, last ? "....x.....o.xoxx" : kBackbeat, 0.6);
    s.drums(Instrument::ClosedHat, bar, "xo.oxo.oxo.oxo.o", 0.7);
    s.drums(Instrument::OpenHat, bar, "..x...x...x...x.", 0.7);
    if (b == 0)
        s.once(Instrument::Crash, bar, 1.0);
}

void bridge(Sequencer &s, int bar, int b, const Chord &chord) {
    s.pad(bar, chord, 1.0, 1200.0 + 150.0 * b);
    s.bass(bar, chord, kWholeNote, 0.8, 400.0);
    if (b < 4) {
        s.drums(Instrument::ClosedHat, bar, kEighthHats, 0.45);
        return;
    }
    s.arp(bar, chord, 0.3 + 0.05 * (b - 4), 1500.0 + 300.0 * (b - 4));
    if (b < 7) {
        s.drums(Instrument::Kick, bar, "x.........x.....", 0.8);
        s.drums(Instrument::Snare, bar, "........x.......", 0.7);
        s.drums(Instrument::ClosedHat, bar, kSixteenthHats, 0.6);
    } else {
        s.drums(Instrument::Kick, bar, kFourOnTheFloor, 0.9);
        s.roll(bar, 0.8);
        s.once(Instrument::Riser, bar, 1.0, kBar);
    }
}

void outro(Sequencer &s, int bar, int b, const Chord &chord) {
    if (b == 7) {
        // The last chord rings on into the tail, where the fade takes it.
        s.pad(bar, chord, 0.8, 1000.0, kBar + kTail);
        s.bass(bar, chord, kWholeNote, 0.6, 300.0);
        return;
    }
    s.pad(bar, chord, 0.8, 1800.0 - 150.0 * b);
    if (b < 4) {
        s.bass(bar, chord, "R-R-O-R-R-R-O-R-", 0.8, 1000.0);
        s.arp(bar, chord, 0.45, 1800.0);
        s.drums(Instrument::Kick, bar, "x.....x.x.......", 0.9);
        s.drums(Instrument::Snare, bar, kBackbeat, 0.8);
        s.drums(Instrument::ClosedHat, bar, kSixteenthHats, 0.7);
        if (b == 0)
            s.once(Instrument::Crash, bar, 0.8);
        return;
    }
    s.bass(bar, chord, kWholeNote, 0.7, 500.0);
    s.arp(bar, chord, 0.4 - 0.08 * (b - 4), 1400.0);
    if (b < 6)
        s.drums(Instrument::ClosedHat, bar, kEighthHats, 0.5);
}

// Writes the whole song: the accompaniment bar by bar, the melodies section by section.
Score compose() {
    Sequencer s;
    int bar = 0;
    int verses = 0;
    int choruses = 0;
    for (const Section &section : kForm) {
        const std::vector<std::string_view> chords = words(section.chords);
        if (section.part == Part::Verse)
            ++verses;
        if (section.part == Part::Chorus)
            ++choruses;
        for (int b = 0; b < section.bars; ++b) {
            const Chord &chord = chordNamed(chords[static_cast<std::size_t>(b) % chords.size()]);
            switch (section.part) {
            case Part::Intro:
                intro(s, bar + b, b, chord);
                break;
            case Part::Verse:
                verse(s, bar + b, b, chord, verses);
                break;
            case Part::Chorus:
                chorus(s, bar + b, b, chord);
                break;
            case Part::Bridge:
                bridge(s, bar + b, b, chord);
                break;
            case Part::Outro:
                outro(s, bar + b, b, chord);
                break;
            }
        }
        switch (section.part) {
        case Part::Intro:
            s.line(Instrument::Bell, bar + 4, kIntroMotif, 0, 0.8, 0.0);
            break;
        case Part::Verse:
            s.line(Instrument::Lead, bar, kVerseA, 0, 0.85, 0.0);
            s.line(Instrument::Lead, bar + 4, kVerseB, 0, 0.85, 0.0);
            s.line(Instrument::Lead, bar + 8, kVerseA, 0, 0.9, 300.0);
            s.line(Instrument::Lead, bar + 12, kVerseC, 0, 0.9, 300.0);
            if (verses == 2) {
                s.line(Instrument::Bell, bar + 8, kVerseA, 12, 0.35, 0.0);
                s.line(Instrument::Bell, bar + 12, kVerseC, 12, 0.35, 0.0);
            }
            break;
        case Part::Chorus:
            s.line(Instrument::Lead, bar, kChorus, 0, 1.0, 800.0);
            if (choruses >= 2)
                s.line(Instrument::Lead, bar, kChorus, -12, 0.5, 400.0);
            if (choruses == 3)
                s.line(Instrument::Bell, bar, kChorus, 12, 0.3, 0.0);
            break;
        case Part::Bridge:
            s.line(Instrument::Bell, bar, kBridgeA, 0, 0.9, 0.0);
            s.line(Instrument::Bell, bar + 4, kBridgeB, 0, 0.9, 0.0);
            s.line(Instrument::Lead, bar + 4, kBridgeB, 0, 0.55, 0.0);
            break;
        case Part::Outro:
            s.line(Instrument::Bell, bar, kIntroMotif, 0, 0.7, 0.0);
            s.line(Instrument::Bell, bar + 4, kOutroEnd, 0, 0.6, 0.0);
            break;
        }
        bar += section.bars;
    }
    return std::move(s.score);
}

// ---- Master ------------------------------------------------------------------------------------

// Brings the song to a fixed loudness and keeps its peaks under -1 dBFS with a look-ahead limiter:
// the gain needed at each sample is taken as the minimum over the next 1.5 ms, recovers over 80 ms,
// and is averaged over 1.5 ms, so it is already down when a peak arrives and never clicks.
void level(Mix &mix) {
    const double targetRms = std::pow(10.0, -14.0 / 20.0);
    const double ceiling = std::pow(10.0, -1.0 / 20.0);
    const auto frames = static_cast<std::size_t>(kFrames);
    double energy = 0.0;
    for (std::size_t i = 0; i < frames; ++i)
        energy += double(mix.left[i]) * mix.left[i] + double(mix.right[i]) * mix.right[i];
    if (energy <= 0.0)
        fail("the mix is silent");
    const double gain = targetRms / std::sqrt(energy / (2.0 * kFrames));

    std::vector<float> need(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double peak = gain * std::max(std::abs(mix.left[i]), std::abs(mix.right[i]));
        need[i] = static_cast<float>(peak > ceiling ? ceiling / peak : 1.0);
    }
    const auto window = static_cast<std::size_t>(framesFor(0.0015));
    const double recover = 1.0 - std::exp(-1.0 / (0.08 * kRate));
    std::vector<float> held(frames);
    double g = 1.0;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t end = std::min(frames, i + window);
        const double lowest = *std::min_element(need.begin() + long(i), need.begin() + long(end));
        g = std::min(lowest, g + recover * (1.0 - g));
        held[i] = static_cast<float>(g);
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        sum += held[i];
        if (i >= window)
            sum -= held[i - window];
        const double smooth = sum / static_cast<double>(std::min(i + 1, window));
        mix.left[i] = static_cast<float>(mix.left[i] * gain * smooth);
        mix.right[i] = static_cast<float>(mix.right[i] * gain * smooth);
    }
}

// Sums the effects in, removes any DC, fades in and out, and sets the level.
void master(Mix &mix) {
    applyEcho(mix);
    applyReverb(mix);
    const long fadeIn = framesFor(2.0);
    const long fadeOut = framesFor(10.0);
    std::array<std::vector<float> *, 2> channels{&mix.left, &mix.right};
    for (std::vector<float> *channel : channels) {
        double lastIn = 0.0, lastOut = 0.0;
        for (long i = 0; i < kFrames; ++i) {
            float &x = (*channel)[static_cast<std::size_t>(i)];
            const double out = x - lastIn + 0.9995 * lastOut; // DC blocker
            lastIn = x;
            lastOut = out;
            double gain = 1.0;
            if (i < fadeIn)
                gain = std::pow(secondsOf(i) / secondsOf(fadeIn), 2.0);
            if (const long remaining = kFrames - i; remaining <= fadeOut)
                gain *= 0.5 * (1.0 - std::cos(kPi * secondsOf(remaining) / secondsOf(fadeOut)));
            x = static_cast<float>(out * gain);
        }
    }
    level(mix);
}

// Rounds to 16 bits with a little triangular dither and writes little-endian frames.
void writePcm(const Mix &mix, std::FILE *out) {
    Noise dither(0x00d17e42u);
    std::vector<unsigned char> bytes;
    bytes.reserve(4 * 4096);
    for (long i = 0; i < kFrames; ++i) {
        for (const std::vector<float> *channel : {&mix.left, &mix.right}) {
            const double x = (*channel)[static_cast<std::size_t>(i)] * 32767.0 +
                             0.5 * (dither.next() + dither.next());
            const auto sample =
                static_cast<std::int16_t>(std::clamp(std::lround(x), -32768L, 32767L));
            const auto bits = static_cast<std::uint16_t>(sample);
            bytes.push_back(static_cast<unsigned char>(bits & 0xff));
            bytes.push_back(static_cast<unsigned char>(bits >> 8));
        }
        if (bytes.size() >= 4 * 4096 || i + 1 == kFrames) {
            if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size())
                fail("could not write the PCM");
            bytes.clear();
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: make_song [output.raw]\n");
        return 2;
    }
    std::FILE *out = argc == 2 ? std::fopen(argv[1], "wb") : stdout;
    if (out == nullptr)
        fail("could not open the output file");

    const Score score = compose();
    Mix mix;
    markKicks(mix, score);
    std::uint32_t seed = 0x4d1d2u;
    for (const Event &e : score) {
        Noise rng(seed);
        seed = seed * 1664525u + 1013904223u;
        play(mix, e, rng);
    }
    master(mix);
    writePcm(mix, out);
    if (std::fflush(out) != 0 || (out != stdout && std::fclose(out) != 0))
        fail("could not write the PCM");
    std::fprintf(stderr, "make_song: %ld frames (%.3f s) at %d Hz, stereo, 16-bit\n", kFrames,
                 secondsOf(kFrames), kRate);
    return 0;
}
