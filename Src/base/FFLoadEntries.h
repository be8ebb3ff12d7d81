// The entry points the engine binds, one list per library. F(name, optional)
// binds symbol `name` with the prototype of the library's header;
// T(name, symbol, type, optional) binds `symbol` under another name or type.
// A required entry missing from the library fails that library's load, so
// list only symbols that the library really exports.
#pragma once
#include "FFHeaders.h"
extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/fifo.h>
#include <libavcodec/avfft.h>
}

// Types of entry points that no public header declares.
using TGuessImage2CodecProc = enum AVCodecID (*)(const char* filename);
using TMemoryProtocolCallbackProc = void (*)(void* callback);
using TResetMemoryProtocolCallbackProc = void (*)();
using TSoundTouchPutSamples16 = decltype(&::soundtouch_putSamples_i16);
using TSoundTouchReceiveSamples16 = decltype(&::soundtouch_receiveSamples_i16);

// Hardware devices of the transcoder.
extern "C" {
#include <libavutil/hwcontext.h>
}

// Every avutil entry is required, so a library lacking any one of them fails to load and all the
// list's pointers are cleared again. avutil_version is only called after the whole list is bound,
// to compare its major number with LIBAVUTIL_VERSION_MAJOR of the headers. The FIFO, CPU-flag and
// hardware-device entries rely on the fifo.h, cpu.h and hwcontext.h includes above, since F takes
// each prototype by decltype from a declaration in the global namespace. A successful bind of this
// list is also when the loader installs the log callback.
#define AVUTIL_ENTRIES(F, T) \
  F(avutil_version, false) \
  F(av_log, false) \
  F(av_vlog, false) \
  F(av_log_set_callback, false) \
  F(av_log_set_level, false) \
  F(av_log_get_level, false) \
  F(av_log_set_flags, false) \
  F(av_log_get_flags, false) \
  F(av_default_item_name, false) \
  F(av_strerror, false) \
  F(av_malloc, false) \
  F(av_mallocz, false) \
  F(av_calloc, false) \
  F(av_realloc, false) \
  F(av_realloc_array, false) \
  F(av_fast_malloc, false) \
  F(av_free, false) \
  F(av_freep, false) \
  F(av_strdup, false) \
  F(av_strlcpy, false) \
  F(av_dict_get, false) \
  F(av_dict_set, false) \
  F(av_dict_set_int, false) \
  F(av_dict_copy, false) \
  F(av_dict_count, false) \
  F(av_dict_free, false) \
  F(av_opt_find, false) \
  F(av_opt_set, false) \
  F(av_opt_set_int, false) \
  F(av_opt_set_bin, false) \
  F(av_opt_eval_flags, false) \
  F(av_frame_alloc, false) \
  F(av_frame_free, false) \
  F(av_frame_unref, false) \
  F(av_frame_ref, false) \
  F(av_frame_move_ref, false) \
  F(av_image_get_buffer_size, false) \
  F(av_image_fill_arrays, false) \
  F(av_image_copy, false) \
  F(av_get_pix_fmt_name, false) \
  F(av_get_sample_fmt_name, false) \
  F(av_get_bytes_per_sample, false) \
  F(av_samples_get_buffer_size, false) \
  F(av_get_media_type_string, false) \
  F(av_rescale_q, false) \
  F(av_rescale_q_rnd, false) \
  F(av_gettime, false) \
  F(av_gettime_relative, false) \
  F(av_usleep, false) \
  F(av_rescale, false) \
  F(av_rescale_delta, false) \
  F(av_compare_ts, false) \
  F(av_buffer_unref, false) \
  F(av_display_rotation_set, false) \
  F(av_opt_set_dict, false) \
  F(av_fifo_write, false) \
  F(av_fifo_grow2, false) \
  F(av_fifo_can_write, false) \
  F(av_pix_fmt_desc_get, false) \
  F(av_buffer_ref, false) \
  F(av_expr_parse, false) \
  F(av_find_nearest_q_idx, false) \
  F(av_parse_time, false) \
  F(av_display_rotation_get, false) \
  F(av_channel_layout_default, false) \
  F(av_channel_layout_copy, false) \
  F(av_channel_layout_uninit, false) \
  F(av_channel_layout_compare, false) \
  F(av_channel_layout_describe, false) \
  F(av_reduce, false) \
  F(av_mul_q, false) \
  F(av_get_cpu_flags, false) \
  F(av_force_cpu_flags, false) \
  F(av_parse_cpu_caps, false) \
  F(av_max_alloc, false) \
  F(av_channel_layout_from_string, false) \
  F(av_fifo_read, false) \
  F(av_fifo_can_read, false) \
  F(av_fifo_freep2, false) \
  F(av_expr_free, false) \
  F(av_hwdevice_find_type_by_name, false) \
  F(av_hwdevice_get_type_name, false) \
  F(av_hwdevice_ctx_create, false) \
  F(av_hwdevice_ctx_create_derived, false) \
  F(av_hwframe_ctx_alloc, false) \
  F(av_hwframe_ctx_init, false) \
  F(av_hwframe_get_buffer, false) \
  F(av_hwframe_transfer_data, false) \
  F(av_frame_copy_props, false) \
  F(av_dict_parse_string, false) \
  F(av_buffer_pool_init, false) \
  F(av_buffer_pool_get, false) \
  F(av_buffer_pool_uninit, false) \
  F(av_fifo_alloc2, false) \
  F(av_get_pix_fmt, false) \
  F(av_get_sample_fmt, false) \
  F(av_get_token, false) \
  F(av_hwdevice_iterate_types, false) \
  F(av_opt_eval_int, false) \
  F(av_opt_next, false) \
  F(av_opt_set_from_string, false) \
  F(av_parse_ratio, false) \
  F(av_parse_video_rate, false) \
  F(av_parse_video_size, false) \
  F(av_reallocp_array, false) \
  F(av_strtod, false) \
  F(av_get_packed_sample_fmt, false) \
  F(av_channel_layout_from_mask, false) \
  F(av_opt_set_q, false) \
  F(av_d2q, false) \
  F(av_frame_make_writable, false) \
  F(av_expr_eval, false) \
  F(av_frame_clone, false) \
  F(av_frame_get_buffer, false) \
  F(av_frame_remove_side_data, false) \
  F(av_get_picture_type_char, false) \
  F(av_find_best_pix_fmt_of_2, false)

// All required, swscale_version among them for the check against LIBSWSCALE_VERSION_MAJOR. Names
// must be unique across all lists, since each F or T becomes one pointer in the dyn namespace,
// declared in FFLoad.h and defined in FFLoad.cpp; a repeated name would define the same pointer
// twice and not compile.
#define SWSCALE_ENTRIES(F, T) \
  F(swscale_version, false) \
  F(sws_getCachedContext, false) \
  F(sws_getContext, false) \
  F(sws_scale, false) \
  F(sws_freeContext, false) \
  F(sws_get_class, false) \
  F(sws_alloc_context, false)

// All required and checked against LIBSWRESAMPLE_VERSION_MAJOR. The bind runs before the check, so
// a library without swr_alloc_set_opts2 fails with a "Load function swr_alloc_set_opts2@... error"
// text rather than a version text.
#define SWRESAMPLE_ENTRIES(F, T) \
  F(swresample_version, false) \
  F(swr_alloc, false) \
  F(swr_alloc_set_opts2, false) \
  F(swr_init, false) \
  F(swr_convert, false) \
  F(swr_free, false) \
  F(swr_get_class, false) \
  F(swr_set_compensation, false)

// All required; besides decoding the list holds the bitstream-filter, subtitle, encoder and
// hardware-config calls, so any load of avCodec needs a library exporting all of them.
// av_rdft_init, av_rdft_calc and av_rdft_end take their prototypes from avfft.h, included above.
// The check against LIBAVCODEC_VERSION_MAJOR follows the bind, and when this library fails inside
// a set load, the other members the same call loaded are unloaded again.
#define AVCODEC_ENTRIES(F, T) \
  F(avcodec_version, false) \
  F(avcodec_find_decoder, false) \
  F(avcodec_find_decoder_by_name, false) \
  F(avcodec_find_encoder, false) \
  F(avcodec_find_encoder_by_name, false) \
  F(avcodec_alloc_context3, false) \
  F(avcodec_free_context, false) \
  F(avcodec_parameters_to_context, false) \
  F(avcodec_parameters_from_context, false) \
  F(avcodec_open2, false) \
  F(avcodec_send_packet, false) \
  F(avcodec_receive_frame, false) \
  F(avcodec_flush_buffers, false) \
  F(avcodec_close, false) \
  F(avcodec_parameters_copy, false) \
  F(av_get_audio_frame_duration, false) \
  F(avsubtitle_free, false) \
  F(av_bsf_init, false) \
  F(av_bsf_send_packet, false) \
  F(av_bsf_receive_packet, false) \
  F(av_packet_get_side_data, false) \
  F(av_packet_new_side_data, false) \
  F(av_packet_make_refcounted, false) \
  F(av_packet_move_ref, false) \
  F(av_packet_rescale_ts, false) \
  F(avcodec_decode_subtitle2, false) \
  F(avcodec_encode_subtitle, false) \
  F(av_new_packet, false) \
  F(avcodec_get_name, false) \
  F(avcodec_string, false) \
  F(avcodec_get_class, false) \
  F(avcodec_descriptor_get, false) \
  F(av_codec_is_encoder, false) \
  F(av_codec_is_decoder, false) \
  F(av_packet_alloc, false) \
  F(av_packet_free, false) \
  F(av_packet_unref, false) \
  F(av_packet_ref, false) \
  F(av_bsf_free, false) \
  F(avcodec_parameters_free, false) \
  F(avcodec_get_hw_config, false) \
  F(avcodec_default_get_buffer2, false) \
  F(av_bsf_alloc, false) \
  F(av_bsf_get_by_name, false) \
  F(av_get_exact_bits_per_sample, false) \
  F(avcodec_descriptor_get_by_name, false) \
  F(avcodec_parameters_alloc, false) \
  F(avcodec_send_frame, false) \
  F(avcodec_receive_packet, false) \
  F(av_rdft_init, false) \
  F(av_rdft_calc, false) \
  F(av_rdft_end, false)

// Required except the three T lines, which bind symbols no public header declares, under the
// aliases TGuessImage2CodecProc, TMemoryProtocolCallbackProc and TResetMemoryProtocolCallbackProc.
// In T the symbol is the text given to dlsym and the name is the dyn pointer; here both are the
// same. Being optional, a library without these symbols still loads and their pointers stay null,
// so every call through them needs a null test first. The major check uses
// LIBAVFORMAT_VERSION_MAJOR.
#define AVFORMAT_ENTRIES(F, T) \
  F(avformat_version, false) \
  F(avformat_alloc_context, false) \
  F(avformat_free_context, false) \
  F(avformat_open_input, false) \
  F(avformat_close_input, false) \
  F(avformat_find_stream_info, false) \
  F(avformat_get_class, false) \
  F(av_find_input_format, false) \
  F(av_find_best_stream, false) \
  F(av_read_frame, false) \
  F(av_seek_frame, false) \
  F(avformat_seek_file, false) \
  F(av_guess_frame_rate, false) \
  F(av_stream_get_side_data, false) \
  F(avformat_match_stream_specifier, false) \
  F(av_dump_format, false) \
  F(avformat_write_header, false) \
  F(av_interleaved_write_frame, false) \
  F(av_write_trailer, false) \
  F(av_codec_get_id, false) \
  F(av_codec_get_tag2, false) \
  F(avformat_transfer_internal_stream_timing_info, false) \
  F(av_stream_get_codec_timebase, false) \
  F(av_stream_get_end_pts, false) \
  F(av_stream_get_parser, false) \
  F(av_stream_new_side_data, false) \
  F(av_sdp_create, false) \
  F(av_pkt_dump_log2, false) \
  F(avio_size, false) \
  F(avformat_index_get_entries_count, false) \
  F(avformat_index_get_entry, false) \
  F(avio_seek, false) \
  F(avio_feof, false) \
  T(ff_guess_image2_codec, ff_guess_image2_codec, TGuessImage2CodecProc, true) \
  T(quillon_set_memory_protocol_callback, quillon_set_memory_protocol_callback, TMemoryProtocolCallbackProc, true) \
  T(quillon_reset_memory_protocol_callback, quillon_reset_memory_protocol_callback, TResetMemoryProtocolCallbackProc, true) \
  F(avio_open2, false) \
  F(avio_closep, false) \
  F(av_filename_number_test, false) \
  F(av_guess_codec, false) \
  F(av_new_program, false) \
  F(av_program_add_stream_index, false) \
  F(avformat_alloc_output_context2, false) \
  F(avformat_new_stream, false) \
  F(avformat_query_codec, false) \
  F(avio_check, false) \
  F(avio_close, false) \
  F(avio_close_dyn_buf, false) \
  F(avio_find_protocol_name, false) \
  F(avio_flush, false) \
  F(avio_open, false) \
  F(avio_open_dyn_buf, false) \
  F(avio_read, false) \
  F(avio_w8, false) \
  F(avio_write, false) \
  F(av_read_pause, false) \
  F(av_read_play, false) \
  F(av_guess_sample_aspect_ratio, false) \
  F(av_format_inject_global_side_data, false)

// All required and checked against LIBAVFILTER_VERSION_MAJOR. The buffersink getters and buffersrc
// calls take their prototypes from buffersink.h and buffersrc.h, which FFHeaders.h includes; F
// needs those declarations for decltype.
#define AVFILTER_ENTRIES(F, T) \
  F(avfilter_version, false) \
  F(avfilter_get_by_name, false) \
  F(avfilter_graph_alloc, false) \
  F(avfilter_graph_free, false) \
  F(avfilter_graph_create_filter, false) \
  F(avfilter_graph_parse_ptr, false) \
  F(avfilter_graph_config, false) \
  F(avfilter_graph_request_oldest, false) \
  F(av_buffersrc_get_nb_failed_requests, false) \
  F(av_buffersink_get_frame_rate, false) \
  F(av_buffersink_get_format, false) \
  F(av_buffersink_get_sample_rate, false) \
  F(av_buffersink_get_ch_layout, false) \
  F(av_buffersink_get_time_base, false) \
  F(av_buffersink_get_w, false) \
  F(av_buffersink_get_h, false) \
  F(av_buffersink_get_sample_aspect_ratio, false) \
  F(av_buffersink_get_hw_frames_ctx, false) \
  F(av_buffersink_set_frame_size, false) \
  F(avfilter_inout_alloc, false) \
  F(avfilter_inout_free, false) \
  F(avfilter_link, false) \
  F(av_buffersrc_add_frame_flags, false) \
  F(av_buffersink_get_frame_flags, false) \
  F(avfilter_graph_send_command, false) \
  F(avfilter_graph_queue_command, false) \
  F(avfilter_graph_parse2, false) \
  F(avfilter_pad_get_name, false) \
  F(avfilter_pad_get_type, false) \
  F(av_buffersink_get_type, false) \
  F(av_buffersrc_close, false) \
  F(av_buffersrc_parameters_alloc, false) \
  F(av_buffersrc_parameters_set, false) \
  F(avfilter_graph_alloc_filter, false) \
  F(avfilter_graph_set_auto_convert, false) \
  F(avfilter_init_str, false)

// Only the version and the registration call; the loader calls avdevice_register_all itself right
// after the major check passes, so each successful load of avDevice registers the devices again.
// EncoderLibraries and PlayerLibraries include avDevice, DecoderLibraries does not.
#define AVDEVICE_ENTRIES(F, T) \
  F(avdevice_version, false) \
  F(avdevice_register_all, false)

// The C library; the engine's msvcrt-style wrappers (MyUtils) sit on these.
#define MYUTIL_ENTRIES(F, T) \
  F(vsnprintf, false) \
  F(snprintf, false) \
  F(strtol, false) \
  F(strtoll, false) \
  F(strtod, false)

// Two entries are optional, SDL_SetYUVConversionMode and SDL_RenderFlush, so their pointers may be
// null after a successful load; every other one fails the load when absent. No major check follows
// this list: SDL_GetVersion is bound but BindSDL2 never calls it. After binding, the loader
// notifies the SDL start-up code, and on unload it notifies it before and after clearing these
// pointers.
#define SDL2_ENTRIES(F, T) \
  F(SDL_GetVersion, false) \
  F(SDL_Init, false) \
  F(SDL_InitSubSystem, false) \
  F(SDL_Quit, false) \
  F(SDL_QuitSubSystem, false) \
  F(SDL_WasInit, false) \
  F(SDL_GetError, false) \
  F(SDL_TLSCleanup, false) \
  F(SDL_SetHint, false) \
  F(SDL_SetHintWithPriority, false) \
  F(SDL_ResetHint, false) \
  F(SDL_EventState, false) \
  F(SDL_GetNumVideoDrivers, false) \
  F(SDL_GetVideoDriver, false) \
  F(SDL_GetCurrentVideoDriver, false) \
  F(SDL_GetNumAudioDrivers, false) \
  F(SDL_GetAudioDriver, false) \
  F(SDL_GetCurrentAudioDriver, false) \
  F(SDL_GetNumAudioDevices, false) \
  F(SDL_GetAudioDeviceName, false) \
  F(SDL_SetYUVConversionMode, true) \
  F(SDL_OpenAudioDevice, false) \
  F(SDL_CloseAudioDevice, false) \
  F(SDL_PauseAudioDevice, false) \
  F(SDL_MixAudioFormat, false) \
  F(SDL_getenv, false) \
  F(SDL_PumpEvents, false) \
  F(SDL_PeepEvents, false) \
  F(SDL_GetHint, false) \
  F(SDL_GetWindowID, false) \
  F(SDL_GetNumRenderDrivers, false) \
  F(SDL_GetRenderDriverInfo, false) \
  F(SDL_CreateWindow, false) \
  F(SDL_CreateWindowFrom, false) \
  F(SDL_DestroyWindow, false) \
  F(SDL_SetWindowSize, false) \
  F(SDL_GetWindowSize, false) \
  F(SDL_CreateRenderer, false) \
  F(SDL_DestroyRenderer, false) \
  F(SDL_GetRendererInfo, false) \
  F(SDL_GetRendererOutputSize, false) \
  F(SDL_SetRenderDrawColor, false) \
  F(SDL_RenderClear, false) \
  F(SDL_RenderPresent, false) \
  F(SDL_RenderFlush, true) \
  F(SDL_RenderFillRect, false) \
  F(SDL_RenderCopy, false) \
  F(SDL_RenderCopyEx, false) \
  F(SDL_RenderReadPixels, false) \
  F(SDL_CreateTexture, false) \
  F(SDL_DestroyTexture, false) \
  F(SDL_QueryTexture, false) \
  F(SDL_SetTextureBlendMode, false) \
  F(SDL_LockTexture, false) \
  F(SDL_UnlockTexture, false) \
  F(SDL_UpdateTexture, false) \
  F(SDL_UpdateYUVTexture, false) \
  F(SDL_GetPixelFormatName, false) \
  F(SDL_GL_MakeCurrent, false)

// This build of the library takes float samples; the engine hands it 16-bit
// ones, so the two sample calls bind the 16-bit entry points.
#define SOUNDTOUCH_ENTRIES(F, T) \
  F(soundtouch_createInstance, false) \
  F(soundtouch_destroyInstance, false) \
  F(soundtouch_getVersionId, false) \
  F(soundtouch_setChannels, false) \
  F(soundtouch_setSampleRate, false) \
  F(soundtouch_setTempo, false) \
  F(soundtouch_setPitch, false) \
  F(soundtouch_flush, false) \
  F(soundtouch_clear, false) \
  F(soundtouch_numSamples, false) \
  T(soundtouch_putSamples, soundtouch_putSamples_i16, TSoundTouchPutSamples16, false) \
  T(soundtouch_receiveSamples, soundtouch_receiveSamples_i16, TSoundTouchReceiveSamples16, false)

// A single required entry and no version check, so any library exporting MFXInit loads; the
// pointer is null whenever libMFX is not loaded, and among the library sets only AllLibraries
// contains libMFX.
#define MFX_ENTRIES(F, T) \
  F(MFXInit, false)
