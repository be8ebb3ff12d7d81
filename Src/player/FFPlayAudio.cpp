// Sound output: the device, the callback, resampling, speed and pitch, and
// the audio decoder thread.
#include <cmath>
#include <cstring>

#include "FFBasePlay.h"
#include "SDL2Stubs.h"

// Opens the SDL audio device for the wanted layout and rate, and steps down through channel counts
// and then sample rates until a device opens. It fills audio_hw_params with what the device took
// (always S16) and returns the device buffer size in bytes, or -1 on failure.
int TFFBasePlayer::AudioOpen(TVideoState* is, const AVChannelLayout* wanted_layout, int wanted_sample_rate,
                             TAudioParams* audio_hw_params) {
  // Indexed by the channel count that just failed, giving the next count to try: 6 goes to 4, then
  // 2, then 1, then 0. A 0 means every count has failed at this rate, so the next lower rate is
  // tried.
  static const int next_nb_channels[] = {0, 0, 1, 6, 2, 6, 4, 6};
  static const int next_sample_rates[] = {0, 44100, 48000, 96000, 192000};
  // Starts at the last entry; the loop below walks it down to the highest rate under the wanted
  // one. For 48000 it stops at 44100, the first fallback, and index 0 (rate 0) then ends the
  // search.
  int next_sample_rate_idx = int(sizeof next_sample_rates / sizeof next_sample_rates[0]) - 1;
  AVChannelLayout layout{};
  dyn::av_channel_layout_copy(&layout, wanted_layout);
  int wanted_nb_channels = layout.nb_channels;
  // SDL_AUDIO_CHANNELS in the environment overrides the stream's channel count, with the default
  // layout for that count.
  if (const char* env = dyn::SDL_getenv("SDL_AUDIO_CHANNELS")) {
    wanted_nb_channels = atoi(env);
    dyn::av_channel_layout_uninit(&layout);
    dyn::av_channel_layout_default(&layout, wanted_nb_channels);
  }
  // Anything other than a native-order layout of the wanted count is replaced by the default
  // layout for that count.
  if (layout.order != AV_CHANNEL_ORDER_NATIVE || layout.nb_channels != wanted_nb_channels) {
    dyn::av_channel_layout_uninit(&layout);
    dyn::av_channel_layout_default(&layout, wanted_nb_channels);
  }
  wanted_nb_channels = layout.nb_channels;
  SDL_AudioSpec wanted_spec{}, spec{};
  wanted_spec.channels = uint8_t(wanted_nb_channels);
  wanted_spec.freq = wanted_sample_rate;
  // A zero or negative rate, or zero channels, fails before any device is opened.
  if (wanted_spec.freq <= 0 || wanted_spec.channels <= 0) {
    ReportError("Invalid sample rate or channel count!", false);
    dyn::av_channel_layout_uninit(&layout);
    return -1;
  }
  while (next_sample_rate_idx && next_sample_rates[next_sample_rate_idx] >= wanted_spec.freq) next_sample_rate_idx--;
  wanted_spec.format = AUDIO_S16SYS;
  wanted_spec.silence = 0;
  // The device buffer is a power of two, about a thirtieth of a second and at least 512 samples:
  // 44100/30 = 1470, floor(log2) = 10, 2 << 10 = 2048 samples.
  wanted_spec.samples =
      uint16_t(std::max(512, 2 << int(std::log2(double(wanted_spec.freq / 30)))));
  wanted_spec.callback = sdl_audio_callback;
  // The callback gets the video state and reaches the player through is->Owner.
  wanted_spec.userdata = is;
  // An empty name passes nullptr, so SDL opens its default device.
  const std::string device = AudioDevice();
  uint32_t id;
  while (!(id = dyn::SDL_OpenAudioDevice(device.empty() ? nullptr : device.c_str(), 0, &wanted_spec, &spec,
                                         SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE))) {
    LogMsg(llWarning, FormatText("SDL_OpenAudio (%d channels, %d Hz): %s", wanted_spec.channels, wanted_spec.freq,
                                 dyn::SDL_GetError()));
    // min(7, …) keeps the index inside the table. After the channels run out, the rate drops one
    // step and the channel count starts again from the wanted one.
    wanted_spec.channels = uint8_t(next_nb_channels[std::min(7, int(wanted_spec.channels))]);
    if (!wanted_spec.channels) {
      wanted_spec.freq = next_sample_rates[next_sample_rate_idx--];
      wanted_spec.channels = uint8_t(wanted_nb_channels);
      if (!wanted_spec.freq) {
        ReportError("No more combinations to try, audio open failed", false);
        dyn::av_channel_layout_uninit(&layout);
        return -1;
      }
    }
    // The layout follows the count about to be tried, so it matches whatever count finally opens.
    dyn::av_channel_layout_uninit(&layout);
    dyn::av_channel_layout_default(&layout, wanted_spec.channels);
  }
  // The flags let SDL change rate and channels but not format; any format other than S16 closes
  // the device.
  if (spec.format != AUDIO_S16SYS) {
    dyn::SDL_CloseAudioDevice(id);
    ReportError(FormatText("SDL advised audio format %d is not supported!", int(spec.format)), false);
    dyn::av_channel_layout_uninit(&layout);
    return -1;
  }
  // SDL chose a different channel count: the layout is rebuilt for it and must come out in native
  // order.
  if (spec.channels != wanted_spec.channels) {
    dyn::av_channel_layout_uninit(&layout);
    dyn::av_channel_layout_default(&layout, spec.channels);
    if (layout.order != AV_CHANNEL_ORDER_NATIVE) {
      dyn::SDL_CloseAudioDevice(id);
      ReportError(FormatText("SDL advised channel count %d is not supported!", int(spec.channels)), false);
      dyn::av_channel_layout_uninit(&layout);
      return -1;
    }
  }
  audio_hw_params->fmt = AV_SAMPLE_FMT_S16;
  audio_hw_params->freq = spec.freq;
  dyn::av_channel_layout_uninit(&audio_hw_params->ch_layout);
  dyn::av_channel_layout_copy(&audio_hw_params->ch_layout, &layout);
  dyn::av_channel_layout_uninit(&layout);
  audio_hw_params->channels = spec.channels;
  // frame_size is the bytes of one sample across all channels (stereo S16: 4); bytes_per_sec at
  // 48000 Hz stereo is 192000.
  audio_hw_params->frame_size =
      dyn::av_samples_get_buffer_size(nullptr, audio_hw_params->channels, 1, audio_hw_params->fmt, 1);
  audio_hw_params->bytes_per_sec = dyn::av_samples_get_buffer_size(nullptr, audio_hw_params->channels,
                                                                   audio_hw_params->freq, audio_hw_params->fmt, 1);
  if (audio_hw_params->bytes_per_sec <= 0 || audio_hw_params->frame_size <= 0) {
    dyn::SDL_CloseAudioDevice(id);
    ReportError("av_samples_get_buffer_size failed", false);
    return -1;
  }
  if (spec.channels != wanted_spec.channels)
    LogMsg(llInfo, FormatText("Audio channels changed from %d to %d (SDL advised)", wanted_spec.channels,
                              spec.channels));
  if (spec.freq != wanted_spec.freq)
    LogMsg(llInfo, FormatText("Audio sample rate changed from %d to %d (SDL advised)", wanted_spec.freq, spec.freq));
  FAudioDeviceID = id;
  // With the default device, the first device the loader lists is recorded as the current one.
  if (device.empty()) {
    const std::vector<std::string> devices = SDLLoader()->AudioDevices();
    if (!devices.empty()) SetAudioDevice(devices.front());
  }
  LogMsg(llInfo, FormatText("Current audio device [SDL audio id %u]: %s", id, AudioDevice().c_str()));
  // The byte size SDL reports for its buffer.
  return int(spec.size);
}

// The ring of the last played samples, for the sound display.
void update_sample_display(TVideoState* is, const int16_t* samples, int samples_size) {
  // The sound display reads the ring under the same lock.
  std::lock_guard<std::mutex> lk(is->sample_lock);
  int size = samples_size / int(sizeof(int16_t));
  while (size > 0) {
    // Copies up to the ring's end, then wraps the index to 0. With 100 slots left before the end
    // and 300 samples to copy, 100 fill the tail and 200 go in from the start.
    int len = SAMPLE_ARRAY_SIZE - is->sample_array_index;
    if (len > size) len = size;
    memcpy(is->sample_array.data() + is->sample_array_index, samples, size_t(len) * sizeof(int16_t));
    samples += len;
    is->sample_array_index += len;
    if (is->sample_array_index >= SAMPLE_ARRAY_SIZE) is->sample_array_index = 0;
    size -= len;
  }
}

// SoundTouch is used only when enabled and loaded. Versions from 10800 take any channel count,
// versions from 10000 only mono or stereo, and older ones are never used.
bool TFFBasePlayer::CanUseSoundTouch(TVideoState* is) {
  if (!FUseSoundTouch || !dyn::soundtouch_getVersionId) return false;
  const unsigned version = dyn::soundtouch_getVersionId();
  if (version >= 10800) return true;
  return version >= 10000 && (is->audio_tgt.channels == 1 || is->audio_tgt.channels == 2);
}

// SDL's fill callback: it copies len bytes from decoded chunks, decoding more as each runs out and
// applying volume and mute. It then sets the audio clock to the time now being heard.
void TFFBasePlayer::sdl_audio_callback(void* opaque, uint8_t* stream, int len) {
  TVideoState* is = static_cast<TVideoState*>(opaque);
  TFFBasePlayer* p = is->Owner;
  try {
    // The callback's start time stamps the clock and sets audio_decode_frame's deadline for
    // waiting on the queue.
    p->Faudio_callback_time = dyn::av_gettime_relative();
    bool eof = false;
    while (len > 0) {
      // While audio is held, the rest of the fill is silence and the clock is not touched.
      if (is->audio_held()) {
        memset(stream, 0, size_t(len));
        return;
      }
      if (is->audio_buf_index >= int(is->audio_buf_size)) {
        double pts = NAN;
        const int audio_size = p->audio_decode_frame(is, pts);
        // An aborted queue breaks out; the remainder is silenced after the loop.
        if (is->audioq.abort_request) break;
        if (is->audio_held()) {
          // Asked while the chunk was made (its making may wait for the
          // decoder): the track leaving plays none of it.
          is->audio_buf = nullptr;
          is->audio_buf_size = 0;
          is->audio_buf_index = 0;
          memset(stream, 0, size_t(len));
          return;
        }
        eof = audio_size == AVERROR_EOF;
        // A failed or empty decode plays a silent block of about 512 bytes rounded down to whole
        // frames (frame_size 6 gives 510). The null audio_buf makes the copy below write zeros.
        if (audio_size < 0) {
          is->audio_buf = nullptr;
          is->audio_buf_size = unsigned(512 / is->audio_tgt.frame_size * is->audio_tgt.frame_size);
        } else {
          // The hook gets the chunk before volume is applied; the sample ring is fed only when
          // something other than video is shown.
          p->DoAudioHook(pts, is->audio_buf, audio_size);
          if (is->show_mode != SHOW_MODE_VIDEO)
            update_sample_display(is, reinterpret_cast<const int16_t*>(is->audio_buf), audio_size);
          is->audio_buf_size = unsigned(audio_size);
        }
        is->audio_buf_index = 0;
      }
      int len1 = int(is->audio_buf_size) - is->audio_buf_index;
      if (len1 > len) len1 = len;
      const int volume = p->FAudioVolume;
      // At full volume and not muted the bytes are copied as they are. Otherwise the span is
      // zeroed and, unless muted, mixed in at the volume.
      if (!p->FMute && is->audio_buf && volume == SDL_MIX_MAXVOLUME) {
        memcpy(stream, is->audio_buf + is->audio_buf_index, size_t(len1));
      } else {
        memset(stream, 0, size_t(len1));
        if (!p->FMute && is->audio_buf)
          dyn::SDL_MixAudioFormat(stream, is->audio_buf + is->audio_buf_index, AUDIO_S16SYS, uint32_t(len1), volume);
      }
      len -= len1;
      stream += len1;
      is->audio_buf_index += len1;
    }
    // A stopped queue ends the fill early: the rest plays as silence.
    if (len > 0) memset(stream, 0, size_t(len));
    // Decoded bytes not yet given to SDL, which count toward the delay below.
    is->audio_write_buf_size = int(is->audio_buf_size) - is->audio_buf_index;
    // The clock is left alone when the chunk has no time or the stream has ended.
    if (!std::isnan(is->audio_clock) && !eof) {
      // At a chosen speed each second of sound still to play holds that many
      // seconds of the media.
      const double pace = get_master_sync_type(is) == AV_SYNC_EXTERNAL_CLOCK ? is->extclk.speed.load() : 1.0;
      // audio_clock is the end of the last decoded chunk; two device buffers plus the unsent rest
      // are still to be heard. With 8192-byte buffers, 4096 unsent and 192000 bytes/s, that is
      // 20480/192000 ≈ 0.107 s, or 0.213 s of media at speed 2.
      double heard = is->audio_clock - pace * double(2 * is->audio_hw_buf_size + is->audio_write_buf_size) /
                                           is->audio_tgt.bytes_per_sec;
      // Right after a seek the device still holds what played before it (or
      // silence), not earlier sound of the new place.
      if (heard < is->audio_clock_start) heard = is->audio_clock_start;
      // The clock is set as of the callback's start, in seconds.
      set_clock_at(&is->audclk, heard, is->audio_clock_serial, p->Faudio_callback_time / 1000000.0);
      sync_clock_to_slave(&is->extclk, &is->audclk);
      p->UpdatePosition(true);
    }
  } catch (...) {
    if (len > 0) memset(stream, 0, size_t(len));
  }
}

// Produces the next chunk to play in is->audio_buf and returns its size in bytes, or a negative
// value. pts becomes the time at the chunk's end.
int TFFBasePlayer::audio_decode_frame(TVideoState* is, double& pts) {
  // While paused, no chunk is made unless seek_paused is 1.
  if (is->paused && is->seek_paused != 1) return -1;
  if (is->audioq.abort_request) return -1;
  if (clock_waits_picture(is)) return -1;
  if (is->seek_paused == 1 && is->video_stream < 0) is->seek_paused = 2;
  TFFFrame* af;
  do {
    // Waits in 1 ms steps for a frame, but only for half a device buffer's play time since the
    // callback began (8192 bytes at 192000 bytes/s ≈ 21 ms). After that the callback plays silence
    // instead of running late.
    while (frame_queue_nb_remaining(&is->sampq) == 0) {
      if (dyn::av_gettime_relative() - Faudio_callback_time >
          int64_t(is->audio_hw_buf_size) * 1000000 / is->audio_tgt.bytes_per_sec / 2)
        return -1;
      dyn::av_usleep(1000);
      if (is->audioq.abort_request) return -1;
    }
    // A null peek means an abort (-1) or else the end of the stream.
    if (!(af = frame_queue_peek_readable(&is->sampq))) return is->audioq.abort_request ? -1 : AVERROR_EOF;
    // Frames whose serial predates the latest seek are consumed and skipped by the loop.
    frame_queue_next(&is->sampq);
  } while (af->serial != is->audioq.serial);

  AVFrame* frame = af->frame;
  const int nb_channels = frame->ch_layout.nb_channels;
  const int data_size =
      dyn::av_samples_get_buffer_size(nullptr, nb_channels, frame->nb_samples, AVSampleFormat(frame->format), 1);
  const int master = get_master_sync_type(is);
  const double speed = is->extclk.speed;
  // Speed changes the sound only when the external clock is master.
  const bool speed_change = master == AV_SYNC_EXTERNAL_CLOCK && speed != 1.0;
  const bool soundtouch = CanUseSoundTouch(is);
  int wanted_nb_samples;
  // Without SoundTouch, speed is applied by changing the sample count (1024 samples at speed 2
  // become 512, and the pitch rises). With SoundTouch the count stays and tempo is applied later.
  // At normal speed, synchronize_audio may change the count to keep sync.
  if (speed_change)
    wanted_nb_samples = soundtouch ? frame->nb_samples : int(std::nearbyint(frame->nb_samples / speed));
  else
    wanted_nb_samples = synchronize_audio(is, frame->nb_samples);

  // The resampler is rebuilt when the source format, layout or rate changes, or when the count
  // must change and no resampler exists yet.
  if (frame->format != is->audio_src.fmt ||
      dyn::av_channel_layout_compare(&frame->ch_layout, &is->audio_src.ch_layout) ||
      frame->sample_rate != is->audio_src.freq || (wanted_nb_samples != frame->nb_samples && !is->swr_ctx)) {
    dyn::swr_free(&is->swr_ctx);
    int r = dyn::swr_alloc_set_opts2(&is->swr_ctx, &is->audio_tgt.ch_layout, is->audio_tgt.fmt, is->audio_tgt.freq,
                                     &frame->ch_layout, AVSampleFormat(frame->format), frame->sample_rate, 0,
                                     nullptr);
    if (r < 0 || dyn::swr_init(is->swr_ctx) < 0) {
      ReportError(FormatText("Cannot create sample rate converter for conversion of %d Hz %s %d channels to %d Hz "
                             "%s %d channels!",
                             frame->sample_rate, dyn::av_get_sample_fmt_name(AVSampleFormat(frame->format)),
                             nb_channels, is->audio_tgt.freq, dyn::av_get_sample_fmt_name(is->audio_tgt.fmt),
                             is->audio_tgt.channels),
                  false);
      dyn::swr_free(&is->swr_ctx);
      return -1;
    }
    // audio_src records the new source so later frames compare against it.
    dyn::av_channel_layout_uninit(&is->audio_src.ch_layout);
    dyn::av_channel_layout_copy(&is->audio_src.ch_layout, &frame->ch_layout);
    is->audio_src.channels = nb_channels;
    is->audio_src.freq = frame->sample_rate;
    is->audio_src.fmt = AVSampleFormat(frame->format);
  }

  int resampled_data_size;
  if (is->swr_ctx) {
    const uint8_t** in = const_cast<const uint8_t**>(frame->extended_data);
    // Output room is the wanted count at the target rate plus 256: 1024 samples from 44100 to
    // 48000 gives 1114 + 256 = 1370.
    const int out_count = int(int64_t(wanted_nb_samples) * is->audio_tgt.freq / frame->sample_rate + 256);
    const int out_size =
        dyn::av_samples_get_buffer_size(nullptr, is->audio_tgt.channels, out_count, is->audio_tgt.fmt, 0);
    if (out_size < 0) {
      LogMsg(llError, "av_samples_get_buffer_size() failed");
      return -1;
    }
    if (wanted_nb_samples != frame->nb_samples) {
      // The count difference is spread over the chunk: wanting 1000 of 1024 at equal rates removes
      // 24 samples across 1000.
      if (dyn::swr_set_compensation(
              is->swr_ctx, (wanted_nb_samples - frame->nb_samples) * is->audio_tgt.freq / frame->sample_rate,
              wanted_nb_samples * is->audio_tgt.freq / frame->sample_rate) < 0) {
        ReportError("swr_set_compensation() failed", false);
        return -1;
      }
    }
    dyn::av_fast_malloc(&is->audio_buf1, &is->audio_buf1_size, size_t(out_size));
    if (!is->audio_buf1) {
      ReportError("av_fast_malloc() failed", false);
      return AVERROR(ENOMEM);
    }
    uint8_t** out = &is->audio_buf1;
    const int len2 = dyn::swr_convert(is->swr_ctx, out, out_count, in, frame->nb_samples);
    if (len2 < 0) {
      ReportError("swr_convert() failed", false);
      return -1;
    }
    // A full output buffer may have cut samples off, so the resampler is reset, or freed if that
    // fails.
    if (len2 == out_count) {
      LogMsg(llWarning, "audio buffer is probably too small");
      if (dyn::swr_init(is->swr_ctx) < 0) dyn::swr_free(&is->swr_ctx);
    }
    is->audio_buf = is->audio_buf1;
    resampled_data_size = len2 * is->audio_tgt.channels * dyn::av_get_bytes_per_sample(is->audio_tgt.fmt);
  } else {
    // With no resampler the source already matches the target, and the first plane is played
    // straight from the frame.
    is->audio_buf = frame->data[0];
    resampled_data_size = data_size;
  }

  const float pitch = is->audio_pitch;
  // SoundTouch takes the chunk when speed or pitch differ from normal, and only S16 input is
  // accepted.
  if ((speed_change || pitch != 1.0f) && soundtouch) {
    if (is->audio_tgt.fmt != AV_SAMPLE_FMT_S16) {
      ReportError("Invalidate audio format for changing playback speed and/or audio pitch.", false);
      return -1;
    }
    const int in_size = resampled_data_size;
    const int ch = is->audio_tgt.channels;
    int out_size = in_size;
    // The output size scales by speed, rounded down to whole frames: stereo 4096 bytes at 1.5
    // gives 2730, rounded to 2728. It is never less than one frame.
    if (speed_change) out_size = int(in_size / speed) / (2 * ch) * 2 * ch;
    if (out_size < 2 * ch) out_size = 2 * ch;
    dyn::av_fast_malloc(&is->audio_buf2, &is->audio_buf2_size, size_t(out_size));
    if (!is->audio_buf2) {
      ReportError("av_fast_malloc() failed", false);
      return AVERROR(ENOMEM);
    }
    const double tempo = master == AV_SYNC_EXTERNAL_CLOCK ? speed : 1.0;
    // The first instance gets every setting; after that, only changed settings are sent again.
    if (!is->soundtouch) {
      if (!(is->soundtouch = dyn::soundtouch_createInstance())) {
        ReportError("soundtouch_createInstance() failed", false);
        return AVERROR(ENOMEM);
      }
      is->st_channels = ch;
      dyn::soundtouch_setChannels(is->soundtouch, unsigned(ch));
      is->st_sample_rate = is->audio_tgt.freq;
      dyn::soundtouch_setSampleRate(is->soundtouch, unsigned(is->audio_tgt.freq));
      is->st_tempo = tempo;
      if (master == AV_SYNC_EXTERNAL_CLOCK) dyn::soundtouch_setTempo(is->soundtouch, float(tempo));
      is->st_pitch = pitch;
      dyn::soundtouch_setPitch(is->soundtouch, pitch);
      is->st_serial = af->serial;
    } else {
      // Samples from before a seek must not come out after it.
      if (is->st_serial != af->serial) {
        dyn::soundtouch_clear(is->soundtouch);
        is->st_serial = af->serial;
      }
      if (ch != is->st_channels) dyn::soundtouch_setChannels(is->soundtouch, unsigned(is->st_channels = ch));
      if (is->audio_tgt.freq != is->st_sample_rate)
        dyn::soundtouch_setSampleRate(is->soundtouch, unsigned(is->st_sample_rate = is->audio_tgt.freq));
      if (tempo != is->st_tempo) dyn::soundtouch_setTempo(is->soundtouch, float(is->st_tempo = tempo));
      if (pitch != is->st_pitch) dyn::soundtouch_setPitch(is->soundtouch, is->st_pitch = pitch);
    }
    // SoundTouch counts in frames: bytes / (2 × channels).
    dyn::soundtouch_putSamples(is->soundtouch, reinterpret_cast<const short*>(is->audio_buf),
                               unsigned(in_size / (2 * is->st_channels)));
    const int n = int(dyn::soundtouch_receiveSamples(is->soundtouch, reinterpret_cast<short*>(is->audio_buf2),
                                                     unsigned(out_size / (2 * is->st_channels))));
    // SoundTouch may hold back all its input; then the chunk is empty, and the callback plays a
    // silent block.
    if (n <= 0) {
      is->audio_buf = nullptr;
      resampled_data_size = -1;
    } else {
      resampled_data_size = n * 2 * is->st_channels;
      is->audio_buf = is->audio_buf2;
    }
  } else if (is->soundtouch && is->st_tempo != 1.0) {
    // Leaving the stage: what it still holds belongs to the old speed.
    dyn::soundtouch_clear(is->soundtouch);
    is->st_tempo = 0;  // sent again when the stage is entered
  }

  // The clock marks the end of this frame: pts 10.0 with 1024 samples at 48000 gives 10.0213.
  is->audio_clock = std::isnan(af->pts) ? NAN : af->pts + double(frame->nb_samples) / frame->sample_rate;
  pts = is->audio_clock;
  // The first frame of a new serial marks where the callback's clock may start.
  if (af->serial != is->audio_clock_serial) is->audio_clock_start = af->pts;
  is->audio_clock_serial = af->serial;
  is->audio_frame_available = 1;
  return resampled_data_size;
}

// Converts the frame's time to seconds and trims the part before continue_pts on the matching
// serial. It then moves the frame into sampq, returning false when no slot is given.
bool TFFBasePlayer::QueueAudioFrame(TVideoState* is, AVFrame* frame, AVRational tb) {
  double pts = frame->pts == AV_NOPTS_VALUE ? NAN : frame->pts * av_q2d(tb);
  if (is->auddec.pkt_serial == is->continue_aserial) {
    // The frame that holds that place starts there: neither the sound nor
    // the clock read from it goes back before it.
    const double before = (is->continue_pts - pts) * frame->sample_rate;
    const int skip = before >= frame->nb_samples ? frame->nb_samples : before > 0 ? int(std::ceil(before)) : 0;
    if (skip >= frame->nb_samples) {
      dyn::av_frame_unref(frame);  // before the place play goes on from
      return true;
    }
    if (skip > 0) {
      const AVSampleFormat fmt = AVSampleFormat(frame->format);
      const bool planar = dyn::av_get_packed_sample_fmt(fmt) != fmt;
      // Bytes to skip per plane: planar planes hold one channel each, packed data all channels, so
      // packed S16 stereo skipping 480 moves 480 × 2 × 2 = 1920.
      const int step = skip * dyn::av_get_bytes_per_sample(fmt) * (planar ? 1 : frame->ch_layout.nb_channels);
      const int planes = planar ? frame->ch_layout.nb_channels : 1;
      for (int i = 0; i < planes; i++) {
        frame->extended_data[i] += step;
        // When extended_data is a separate array, the matching data pointers move with it.
        if (frame->extended_data != frame->data && i < AV_NUM_DATA_POINTERS) frame->data[i] += step;
      }
      frame->nb_samples -= skip;
      pts += double(skip) / frame->sample_rate;
    }
  }
  TFFFrame* af = frame_queue_peek_writable(&is->sampq);
  if (!af) return false;
  af->pts = pts;
  af->pos = frame->pkt_pos;
  af->serial = is->auddec.pkt_serial;
  af->duration = av_q2d(AVRational{frame->nb_samples, frame->sample_rate});
  // The frame is moved, not copied, and left empty for the next decode.
  dyn::av_frame_move_ref(af->frame, frame);
  frame_queue_push(&is->sampq);
  return true;
}

// The audio decoder thread decodes frames and queues them either straight to sampq or through the
// filter graph. The graph is rebuilt when the input format changes or, if configured, after a
// seek. It ends on error, abort or termination and frees the graph.
int TFFBasePlayer::AudioThread(TVideoState* is) {
  AVFrame* frame = dyn::av_frame_alloc();
  if (!frame) return AVERROR(ENOMEM);
  int last_serial = -1;
  int ret = 0;
  do {
    const int got = decoder_decode_frame(&is->auddec, frame, nullptr, this);
    if (got < 0) {
      ret = got;
      break;
    }
    // Nothing decoded: the loop condition is checked again with the previous ret.
    if (!got) continue;
    // Decoded audio is timed in samples.
    AVRational tb{1, frame->sample_rate};
    if (FDisableAudioFilter) {
      if (!QueueAudioFrame(is, frame, tb)) break;
      continue;
    }
    // For mono, planar and packed forms of one sample type count as the same format.
    auto cmp_fmt = [](AVSampleFormat a, int ach, AVSampleFormat b, int bch) {
      if (ach == 1 && bch == 1) return dyn::av_get_packed_sample_fmt(a) != dyn::av_get_packed_sample_fmt(b);
      return ach != bch || a != b;
    };
    const bool reconfigure =
        cmp_fmt(is->audio_filter_src.fmt, is->audio_filter_src.channels, AVSampleFormat(frame->format),
                frame->ch_layout.nb_channels) ||
        dyn::av_channel_layout_compare(&is->audio_filter_src.ch_layout, &frame->ch_layout) ||
        is->audio_filter_src.freq != frame->sample_rate ||
        (FResetFilterAfterSeeking && is->auddec.pkt_serial != last_serial);
    if (reconfigure) {
      char buf1[1024] = "", buf2[1024] = "";
      dyn::av_channel_layout_describe(&is->audio_filter_src.ch_layout, buf1, sizeof buf1);
      dyn::av_channel_layout_describe(&frame->ch_layout, buf2, sizeof buf2);
      LogMsg(llDebug,
             FormatText("Audio frame changed from rate:%d ch:%d fmt:%s layout:%s serial:%d to rate:%d ch:%d fmt:%s "
                        "layout:%s serial:%d",
                        is->audio_filter_src.freq, is->audio_filter_src.channels,
                        dyn::av_get_sample_fmt_name(is->audio_filter_src.fmt), buf1, last_serial, frame->sample_rate,
                        frame->ch_layout.nb_channels, dyn::av_get_sample_fmt_name(AVSampleFormat(frame->format)),
                        buf2, is->auddec.pkt_serial.load()));
      is->audio_filter_src.fmt = AVSampleFormat(frame->format);
      is->audio_filter_src.channels = frame->ch_layout.nb_channels;
      dyn::av_channel_layout_uninit(&is->audio_filter_src.ch_layout);
      // A layout that is not in native order leaves the recorded source layout empty.
      if (frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
        dyn::av_channel_layout_copy(&is->audio_filter_src.ch_layout, &frame->ch_layout);
      is->audio_filter_src.freq = frame->sample_rate;
      last_serial = is->auddec.pkt_serial;
      if ((ret = ConfigureAudioFilters(is, AudioFilters(), true)) < 0) break;
    }
    {
      // The graph is only touched under agraph_lock, the same lock held when it is freed at the
      // end.
      std::lock_guard<std::mutex> lk(is->agraph_lock);
      if ((ret = dyn::av_buffersrc_add_frame_flags(is->in_audio_filter, frame, 0)) < 0) break;
    }
    // Drains every frame the graph has ready; EAGAIN means it needs more input.
    for (;;) {
      if (AppTerminating) {
        ret = -1;
        break;
      }
      {
        std::lock_guard<std::mutex> lk(is->agraph_lock);
        ret = dyn::av_buffersink_get_frame_flags(is->out_audio_filter, frame, 0);
        if (ret >= 0) tb = dyn::av_buffersink_get_time_base(is->out_audio_filter);
      }
      if (ret < 0) break;
      if (!QueueAudioFrame(is, frame, tb)) {
        ret = -1;
        break;
      }
      // A seek during the drain stops it, so the new place's packets are decoded.
      if (is->audioq.serial != is->auddec.pkt_serial) break;
    }
    // The graph ran dry at the end of the stream: the decoder is marked finished for this serial.
    if (ret == AVERROR_EOF) is->auddec.finished = is->auddec.pkt_serial.load();
    // A -1 from termination or an aborted queue ends the thread; the loop goes on only on success,
    // EAGAIN or EOF.
    if (ret == -1 && (AppTerminating || is->sampq.pktq->abort_request)) break;
  } while (ret >= 0 || ret == AVERROR(EAGAIN) || ret == AVERROR_EOF);
  {
    // Freed under the lock, so nothing that takes the lock sees a freed graph.
    std::lock_guard<std::mutex> lk(is->agraph_lock);
    dyn::avfilter_graph_free(&is->agraph);
    is->in_audio_filter = is->out_audio_filter = nullptr;
  }
  dyn::av_frame_free(&frame);
  return ret;
}
