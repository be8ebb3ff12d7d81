// The file decoder: opens a media file (or reports on an input that another
// component opened), answers questions about its streams, and pulls single
// pictures and blocks of 16-bit PCM out of it on the caller's thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "FFBaseComponent.h"
#include "FFLoad.h"
#include "FFLog.h"
#include "FFUtils.h"

// The facts of a file.
struct TFileStreamInfo {
  int64_t StartTime = AV_NOPTS_VALUE;  // microseconds, as FFmpeg gives it
  int64_t Duration = -1;               // microseconds, -1 when unknown
  int BitRate = -1;
  int Year = -1;
  int Track = -1;
  std::string Title, Author, Copyright, Comment, Album, Genre;
};

struct TVideoStreamInfo {
  std::string Language;
  std::string CodecName;
  int64_t StartTime = -1;        // stream time base
  int64_t StartTimeScaled = -1;  // microseconds
  int64_t Duration = -1;
  int64_t DurationScaled = -1;
  int BitRate = -1;
  int Height = -1;
  int Width = -1;
  float SampleAspectRatio = -1.0f;
  float DisplayAspectRatio = -1.0f;
  AVRational SAR = {0, 1};
  AVRational DAR = {0, 1};
  AVPixelFormat PixFmt = AV_PIX_FMT_NONE;
  AVRational FrameRate = {0, 1};
};

struct TAudioStreamInfo {
  std::string Language;
  std::string CodecName;
  int64_t StartTime = -1;
  int64_t StartTimeScaled = -1;
  int64_t Duration = -1;
  int64_t DurationScaled = -1;
  int BitRate = -1;
  int Channels = -1;
  int SampleRate = -1;
  AVSampleFormat SampleFormat = AV_SAMPLE_FMT_NONE;
};

struct TSubtitleStreamInfo {
  std::string Language;
  std::string CodecName;
  int SubFormat = -1;  // 0 bitmap, 1 text, -1 neither known
};

using TAVProgram = AVProgram;

class TCustomDecoder : public TFFBaseComponent {
public:
  explicit TCustomDecoder(TComponent* AOwner = nullptr);
  ~TCustomDecoder() override;
  std::string ClassName() const override { return "TCustomDecoder"; }

  bool AVLibLoaded() const;
  bool LoadAVLib(const TPathFileName& APath);
  void UnloadAVLib();
  bool LoadFile(const TPathFileName& AFileName, const std::string& AFormatName = "");
  virtual void CloseFile();
  bool opt_default(const std::string& opt, const std::string& arg);
  bool DefaultOptions(const std::string& AOptions);

  bool IsAudioStream(int AStreamIndex);
  bool IsVideoStream(int AStreamIndex);
  bool IsSubtitleStream(int AStreamIndex);
  TAudioStreamInfo GetAudioStreamInfos(int Index);
  TVideoStreamInfo GetVideoStreamInfos(int Index);
  TSubtitleStreamInfo GetSubtitleStreamInfos(int Index);
  TAVProgram GetProgrames(int Index);
  TAVProgram Programs(int Index) { return GetProgrames(Index); }
  TAudioStreamInfo AudioStreamInfos(int Index) { return GetAudioStreamInfos(Index); }
  TVideoStreamInfo VideoStreamInfos(int Index) { return GetVideoStreamInfos(Index); }
  TSubtitleStreamInfo SubtitleStreamInfos(int Index) { return GetSubtitleStreamInfos(Index); }
  TAudioStreamInfo FirstAudioStreamInfo() { return GetAudioStreamInfos(-1); }
  TVideoStreamInfo FirstVideoStreamInfo() { return GetVideoStreamInfos(-1); }
  TSubtitleStreamInfo FirstSubtitleStreamInfo() { return GetSubtitleStreamInfos(-1); }

  TFileStreamInfo FileStreamInfo();
  std::string FileInfoText();
  std::string FileName();
  std::string FormatName();
  std::string FormatLongName();

  // Binding a context opened elsewhere: read-only, never closed here.
  AVFormatContext* FileHandle() const { return FFileHandle; }
  void SetFileHandle(AVFormatContext* Value) { WriteFileHandle(Value); }

  int64_t FileSize() const { return FFileSize; }
  const std::string& ForceFormat() const { return FForceFormat; }
  bool GetLongCodecName() const { return FGetLongCodecName; }
  void SetGetLongCodecName(bool Value) { FGetLongCodecName = Value; }
  int StreamCount() const { return FStreamCount; }
  int ProgramCount() const { return FProgramCount; }
  int AudioStreamCount() const { return FAudioStreamCount; }
  int VideoStreamCount() const { return FVideoStreamCount; }
  int SubtitleStreamCount() const { return FSubtitleStreamCount; }
  int FirstAudioStreamIndex() const { return FFirstAudioStreamIndex; }
  int FirstVideoStreamIndex() const { return FFirstVideoStreamIndex; }
  int FirstSubtitleStreamIndex() const { return FFirstSubtitleStreamIndex; }
  const std::string& LastErrMsg() const { return FLastErrMsg; }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool Value) { FTriggerEventInMainThread = Value; }
  TBeforeFindStreamInfoEvent OnBeforeFindStreamInfo;

  // FFmpeg's interrupt callback of an opened file (the read time-out rule).
  static int DecodeInterruptCallback(void* opaque);

protected:
  virtual void RefreshFileInfo();
  virtual void WriteFileHandle(AVFormatContext* Value);
  void CheckAVLib() const;
  void SetError(int ALevel, const std::string& AMsg);
  void SetErrorFmt(int ALevel, const char* AFormat, ...) __attribute__((format(printf, 3, 4)));
  void Log(TLogLevel ALevel, const char* AFormat, ...) __attribute__((format(printf, 3, 4)));
public:
  // The stream's time base with a zero denominator repaired (on a copy: a
  // bound context's streams belong to its owner's threads).
  static AVRational StreamTimeBase(const AVStream* st);

protected:
  AVStream* Stream(int Index) const { return FFileHandle->streams[Index]; }
  // The stream Index names, which must be of AType; a negative Index stands
  // for AFallback. -1 (with the message given) when there is none.
  int LookupStream(int Index, AVMediaType AType, int AFallback);
  // LookupStream, then the stream's language tag and codec name.
  const AVStream* NamedStream(int Index, AVMediaType AType, int AFallback, std::string& ALanguage,
                              std::string& ACodecName);

  AVFormatContext* FFileHandle = nullptr;
  TFFOptions* FOptions = nullptr;
  bool FOwnHandle = false;
  std::string FLastErrMsg;
  std::string FForceFormat;
  int64_t FFileSize = -1;
  int FStreamCount = -1;
  int FProgramCount = -1;
  int FAudioStreamCount = -1;
  int FVideoStreamCount = -1;
  int FSubtitleStreamCount = -1;
  int FFirstAudioStreamIndex = -1;
  int FFirstVideoStreamIndex = -1;
  int FFirstSubtitleStreamIndex = -1;
  bool FTriggerEventInMainThread = true;
  bool FGetLongCodecName = true;
  // When the last blocking read began (av_gettime_relative); read by the
  // interrupt callback on the thread that is inside FFmpeg.
  std::atomic<int64_t> FLastRead{0};
  std::string FDefaultOptions;

private:
  bool IsStreamOfType(int AStreamIndex, AVMediaType AType);
  void StreamLine(std::string& AText, int AIndex);
  // Called once the file is open; lets TFFDecoder take the scaler flags.
  virtual void FileLoaded() {}
};

enum TDecodeType { dtBoth, dtVideo, dtAudio };
enum TDecodeResult { drVideo, drAudio, drError };

// The current picture.
struct TFrameInfo {
  AVPixelFormat PixFmt = AV_PIX_FMT_NONE;
  int Width = -1;
  int Height = -1;
  bool IsKeyFrame = false;
  bool IsInterlaced = false;
  bool IsTopFieldFirst = false;
  AVPictureType PictureType = AV_PICTURE_TYPE_NONE;
  int64_t PTS = AV_NOPTS_VALUE;          // microseconds from the stream's start
  int64_t OriginalDTS = AV_NOPTS_VALUE;  // stream time base
  int64_t OriginalPTS = AV_NOPTS_VALUE;
  int StreamIndex = -1;
  int64_t Position = -1;
  bool Ready = false;
  TAVPicture Picture;        // packed over Buffer
  uint8_t* Buffer = nullptr; // the decoder's own copy of the pixels
  int Size = 0;
  AVFrame* Frame = nullptr;  // valid until the next decode
};

// The current block of sound.
struct TWaveInfo {
  int Channels = 2;
  int SampleRate = 44100;
  AVSampleFormat SampleFormat = AV_SAMPLE_FMT_S16;
  int BytesPerSample = 0;
  int BytesPerSecond = 0;
  int64_t PTS = AV_NOPTS_VALUE;
  int64_t OriginalDTS = AV_NOPTS_VALUE;
  int64_t OriginalPTS = AV_NOPTS_VALUE;
  int StreamIndex = -1;
  bool Ready = false;
  uint8_t* Buffer = nullptr;
  int Size = 0;
  int64_t Duration = AV_NOPTS_VALUE;
};

// The audio format received from the codec, with its resampler.
struct TAudioParam {
  int freq = -1;
  int channels = -1;  // -1: no audio frame seen yet
  AVChannelLayout channel_layout = {};
  AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
  SwrContext* swr_ctx = nullptr;
  int st_idx = -1;
};

class TFFDecoder : public TCustomDecoder {
public:
  explicit TFFDecoder(TComponent* AOwner = nullptr);
  ~TFFDecoder() override;
  std::string ClassName() const override { return "TFFDecoder"; }

  void CloseFile() override;
  virtual bool Seek(int64_t APTS, TSeekFlags ASeekFlags = 0);
  bool Decode(int AStreamIndex = -1);
  TDecodeResult Decode(TDecodeType AType);
  bool DecodeNextKeyFrame(int AStreamIndex = -1);
  bool DecodePreviousKeyFrame(int AStreamIndex = -1);
  bool DecodePreviousFrame(int AStreamIndex = -1);
  bool CopyToBitmap(TBitmap* ABitmap);
  const platform::BITMAP* GetBitmapPtr();
  bool DecodeAudio(int AStreamIndex = -1);
  int ReadAudio(uint8_t* ABuffer, int ACount, int AStreamIndex = -1);

  int BitmapBitsPixel() const { return FFormatConv.BitsPixel(); }
  void SetBitmapBitsPixel(int Value) { FFormatConv.SetBitsPixel(Value); }
  // EOF is a C macro; the property reads FEOF.
  bool Eof() const { return FEOF; }
  const TFrameInfo& FrameInfo() const { return FPicture; }
  int64_t Position();
  const std::string& VideoFilters() const { return Fvfilters; }
  void SetVideoFilters(const std::string& Value) { Fvfilters = Value; }
  const TWaveInfo& WaveInfo() const { return FWaveInfo; }
  int DesireAudioChannels() const { return FDesireAudioChannels; }
  void SetDesireAudioChannels(int Value);
  int DesireAudioSampleRate() const { return FDesireAudioSampleRate; }
  void SetDesireAudioSampleRate(int Value);

protected:
  void RefreshFileInfo() override;
  virtual void FreeAudioResampler();

  AVRational FFrameRate = {0, 0};
  int FSeekIndex = -1;

private:
  void FileLoaded() override;
  bool CheckSeekable();
  bool CanSeek();
  bool IsImage2() const;
  int SelectVideoStream(int AStreamIndex);
  int SelectAudioStream(int AStreamIndex);
  AVCodecContext* OpenVideoDecoder(int AStreamIndex);
  AVCodecContext* OpenAudioDecoder(int AStreamIndex);
  AVCodecContext* OpenDecoder(int AStreamIndex, AVCodecContext*& ACodec, int& ACodecIndex, bool AVideo);
  void ResetFrameInfo();
  void ResetWaveInfo();
  void ResetAudioParam();
  bool StorePicture(AVFrame* AFrame);
  int ConfigureVideoFilters(const std::string& AFilters, AVStream* AStream);
  // Hands one packet (nullptr: the end) to the video codec.
  void SendVideoPacket(AVPacket* APacket);
  // Takes the next picture the video codec has: 1 stored, 0 held by the
  // filter chain, AVERROR(EAGAIN) the codec wants input, AVERROR_EOF the
  // codec is drained, another negative code on error.
  int ReceiveVideoPicture();
  int DecodeAudioPacket(AVPacket* APacket, int AStreamIndex);
  int ResampleAudioFrame(int AOffset, AVFrame* AFrame);
  // One step of the shared read loop: 1 a packet in FPacket, 0 the demuxer
  // has just ended (drain the codec), -1 the call ends (message given).
  int ReadPacket(const char* ALabel);
  void FreeBuffers();
  // One picture of the selected stream in microseconds for the seek steps;
  // a rate that gives none (damaged, or above a million per second) counts
  // as unknown, or the backward searches would never get below their start.
  int64_t FrameStepUS() const;

  // Video.
  AVCodecContext* FVideoCodec = nullptr;  // owned
  int FVideoCodecIndex = -1;
  TFormatConverter FFormatConv;
  int FDesireVideoIndex = -1;
  AVFrame* FDecodedFrame = nullptr;
  AVFrame* FFilteredFrame = nullptr;
  bool FEOF = false;
  bool FEOFpkt = false;
  TFrameInfo FPicture;
  int64_t FLastPTS = AV_NOPTS_VALUE;
  std::string Fvfilters;
  std::string Flast_vfilters;
  AVFilterContext* Fbuffersink_ctx = nullptr;
  AVFilterContext* Fbuffersrc_ctx = nullptr;
  AVFilterGraph* Ffilter_graph = nullptr;
  AVPacket* FPacket = nullptr;          // the packet being read
  AVPacket* FPendingVideo = nullptr;    // refused by the codec until it gave a picture
  bool FVideoPending = false;
  bool FVideoDraining = false;          // the codec was told the stream ended
  struct TPacketProps {
    int64_t dts = AV_NOPTS_VALUE, pts = AV_NOPTS_VALUE, pos = -1;
    int stream_index = -1, flags = 0;
  } FVideoPacket;                       // the packet last handed to the video codec

  // Audio.
  TWaveInfo FWaveInfo;
  int FDesireAudioChannels = 2;
  int FDesireAudioSampleRate = 44100;
  AVSampleFormat FDesireAudioSampleFormat = AV_SAMPLE_FMT_S16;
  AVChannelLayout FDesireChannelLayout = {};
  int FDesireAudioIndex = -1;
  AVCodecContext* FAudioCodec = nullptr;  // owned
  int FAudioCodecIndex = -1;
  bool FAudioDraining = false;
  AVFrame* FAudioDecodedFrame = nullptr;
  uint8_t* FAudioBuffer = nullptr;
  int FAudioSize = 0;
  uint8_t* FResampledBuffer = nullptr;
  unsigned FResampledSize = 0;
  TAudioParam FAudioParam;
  int FRemainsAudioSize = 0;
};
