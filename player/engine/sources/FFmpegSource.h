#pragma once
#include <string>
#include <vector>

#include "player/engine/sources/FileHandle.h"
#include "player/engine/sources/Interrupt.h"
#include "player/engine/sources/MediaError.h"

struct AVIOContext;
struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct SwrContext;

// Any sound FFmpeg can demux and decode: the best audio stream of the file, pictures
// ignored. Converted to stereo float at the stream's own rate (mono doubled, surround
// downmixed); nothing is resampled here. Every pass is read through the descriptor the
// player opened; the name serves only to tell formats apart by extension.
// Once `interrupt` is set (any thread), FFmpeg gives up at its next look at it (its interrupt
// callback, and every read of the file), and the source reads as ended: a thread that has been
// left behind in a read that did not come back does no more work than it must once it does.
class FFmpegSource : public Source {
public:
    static OpenedMedia open(FileHandle file, const std::string& path, Interrupt interrupt = {});
    ~FFmpegSource() override;

    int sampleRate() const override { return m_rate; }
    std::size_t read(float* out, std::size_t frames) override;
    bool rewind() override;
    int channels() const override { return m_channels; }
    bool failed() const override { return m_readFailed || interrupted(); }

private:
    FFmpegSource(FileHandle file, std::string path, Interrupt interrupt)
        : m_file(std::move(file)), m_path(std::move(path)), m_interrupt(std::move(interrupt))
    {
    }
    bool interrupted() const { return m_interrupt && m_interrupt->load(std::memory_order_relaxed); }
    static int interruptCallback(void* self);
    static int readFile(void* self, std::uint8_t* buffer, int size);
    static std::int64_t seekFile(void* self, std::int64_t offset, int whence);
    MediaError openInput();
    void closeInput();
    void restartPass();
    // Decodes until at least one more frame is pending. False at the end of the stream, or
    // where a frame could not be converted (failed() then says so).
    bool decodeMore();
    // Appends `frame` to what is pending, as float stereo or mono at the stream's rate. False
    // where the resampler cannot be set up for its layout or format.
    bool convert(const AVFrame* frame);

    FileHandle m_file;
    std::string m_path;
    Interrupt m_interrupt; // may be null: never interrupted
    AVIOContext* m_io = nullptr;
    std::int64_t m_ioPos = 0; // where m_io reads next in m_file
    AVFormatContext* m_format = nullptr;
    AVCodecContext* m_codec = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_frame = nullptr;
    SwrContext* m_swr = nullptr;
    int m_stream = -1;
    int m_rate = 0;
    int m_channels = 2; // as the stream's parameters state them at open
    // The layout and format m_swr was made for; a stream may change them midway.
    int m_swrInRate = 0;
    int m_swrInFormat = -1;
    int m_swrInChannels = 0;
    std::uint64_t m_swrInMask = 0;

    std::vector<float> m_pending; // interleaved stereo, decoded but not yet read
    std::size_t m_pendingPos = 0; // in floats
    std::vector<float> m_mono;
    bool m_inputEnded = false;
    bool m_readFailed = false; // a read of the file failed, or was given up, since the pass began
    bool m_firstPacket = true;
    // Where a pass begins and ends (the rules are in FFmpegSource.cpp, passRules()).
    int m_decoderDelay = 0; // frames the codec delays by, where no container states it
    int m_skip = 0;         // frames still to drop at the start of this pass
    // Frames of this pass handed out so far, and the pass length the container states
    // (after its edit list and the codec's delay), or -1 where it states none we trust.
    std::int64_t m_passFrames = 0;
    std::int64_t m_passLimit = -1;
};
