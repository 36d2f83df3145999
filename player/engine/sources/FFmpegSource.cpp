#include "player/engine/sources/FFmpegSource.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace {
struct QuietLog {
    QuietLog() { av_log_set_level(AV_LOG_QUIET); }
} quietLog;

// Where a pass begins and ends, so that the last sample of a pass is followed by the first of
// the next as the file holds them, with neither the encoder's delay nor its padding between.
//   - Begin: FFmpeg drops the encoder delay where the container states it (an MP3's encoder
//     tag, an MP4 edit list: the first packet then carries skip side data). Where nothing is
//     stated, the fixed delay of MPEG audio's synthesis filter bank is dropped here. Where
//     FFmpeg's trimming is turned off (below), what the decoder marks to drop at the start of a
//     frame is dropped here.
//   - End: FFmpeg's own trimming is exact, or the stated duration is only an estimate that
//     would cut real sound, except in two cases where the stream's stated length is exact and
//     cuts the pass instead: MP4 and MOV, where FFmpeg leaves the padding of the last AAC
//     packet in, and Ogg Vorbis, where FFmpeg cuts the end short by the first packet's length
//     (its own trimming is turned off there, before the decoder opens).
struct PassRules {
    bool cutAtStatedLength = false;
    bool decoderTrimsOff = false;
    int decoderDelay = 0; // frames, dropped where the first packet carries no skip side data
};

PassRules passRules(const AVFormatContext* format, const AVStream* stream, AVCodecID codec)
{
    PassRules rules;
    const bool oggVorbis = std::strcmp(format->iformat->name, "ogg") == 0 && codec == AV_CODEC_ID_VORBIS;
    const bool mov = std::strstr(format->iformat->name, "mov") != nullptr;
    rules.decoderTrimsOff = oggVorbis;
    rules.cutAtStatedLength = (oggVorbis || mov) && stream->duration != AV_NOPTS_VALUE && stream->duration > 0;
    switch (codec) {
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
        rules.decoderDelay = 481;
        break;
    case AV_CODEC_ID_MP3:
        rules.decoderDelay = 529;
        break;
    default:
        break;
    }
    return rules;
}
}

OpenedMedia FFmpegSource::open(FileHandle file, const std::string& path, Interrupt interrupt)
{
    std::unique_ptr<FFmpegSource> source(new FFmpegSource(std::move(file), path, std::move(interrupt)));
    const MediaError error = source->openInput();
    if (error != MediaError::None)
        return OpenedMedia::failed(error);
    // A stream only counts as playable when at least one frame of it decodes.
    if (!source->decodeMore())
        return OpenedMedia::failed(MediaError::Undecodable);
    OpenedMedia opened;
    opened.source = std::move(source);
    opened.error = MediaError::None;
    return opened;
}

int FFmpegSource::interruptCallback(void* self)
{
    return static_cast<FFmpegSource*>(self)->interrupted() ? 1 : 0;
}

int FFmpegSource::readFile(void* self, std::uint8_t* buffer, int size)
{
    auto* source = static_cast<FFmpegSource*>(self);
    for (;;) {
        // Looked at before and after the read: the one that did not come back in time may
        // have come back long after the source was given up.
        if (source->interrupted()) {
            source->m_readFailed = true;
            return AVERROR_EXIT;
        }
        const ssize_t got = pread(source->m_file.get(), buffer, std::size_t(size), source->m_ioPos);
        const int error = got < 0 ? errno : 0;
        if (source->interrupted()) {
            source->m_readFailed = true;
            return AVERROR_EXIT;
        }
        if (got > 0) {
            source->m_ioPos += got;
            return int(got);
        }
        if (got == 0)
            return AVERROR_EOF;
        if (error != EINTR) {
            source->m_readFailed = true;
            return AVERROR(error);
        }
    }
}

std::int64_t FFmpegSource::seekFile(void* self, std::int64_t offset, int whence)
{
    auto* source = static_cast<FFmpegSource*>(self);
    struct stat st {};
    const auto size = [&]() -> std::int64_t {
        if (fstat(source->m_file.get(), &st) == 0)
            return st.st_size;
        source->m_readFailed = true;
        return -1;
    };
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return size();
    case SEEK_SET:
        break;
    case SEEK_CUR:
        offset += source->m_ioPos;
        break;
    case SEEK_END: {
        const std::int64_t end = size();
        if (end < 0)
            return AVERROR(EIO);
        offset += end;
        break;
    }
    default:
        return AVERROR(EINVAL);
    }
    if (offset < 0)
        return AVERROR(EINVAL);
    source->m_ioPos = offset;
    return offset;
}

FFmpegSource::~FFmpegSource()
{
    closeInput();
}

MediaError FFmpegSource::openInput()
{
    // The bytes come through m_io from the descriptor; the name only hints at the format.
    // The "file:" prefix keeps a name with a colon from being read as a protocol, and the
    // white list keeps a playlist inside the file from reaching anything but local files.
    constexpr int kIoBuffer = 32768;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
    m_ioPos = 0;
    m_io = buffer ? avio_alloc_context(buffer, kIoBuffer, 0, this, &FFmpegSource::readFile, nullptr, &FFmpegSource::seekFile)
                  : nullptr;
    m_format = m_io ? avformat_alloc_context() : nullptr;
    if (!m_format) {
        if (!m_io)
            av_free(buffer);
        return MediaError::Undecodable;
    }
    m_format->pb = m_io;
    m_format->interrupt_callback = AVIOInterruptCB {&FFmpegSource::interruptCallback, this};
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const std::string url = "file:" + m_path;
    const int opened = avformat_open_input(&m_format, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) {
        m_format = nullptr;
        return opened == AVERROR(EACCES) ? MediaError::Unreadable : MediaError::NotMedia;
    }
    if (avformat_find_stream_info(m_format, nullptr) < 0)
        return MediaError::NotMedia;

    const AVCodec* decoder = nullptr;
    m_stream = av_find_best_stream(m_format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (m_stream == AVERROR_STREAM_NOT_FOUND)
        return MediaError::NoAudio;
    if (m_stream < 0 || !decoder)
        return MediaError::Undecodable;
    for (unsigned i = 0; i < m_format->nb_streams; ++i)
        if (int(i) != m_stream)
            m_format->streams[i]->discard = AVDISCARD_ALL;

    AVStream* stream = m_format->streams[m_stream];
    m_codec = avcodec_alloc_context3(decoder);
    if (!m_codec || avcodec_parameters_to_context(m_codec, stream->codecpar) < 0)
        return MediaError::Undecodable;
    m_codec->pkt_timebase = stream->time_base;
    const PassRules rules = passRules(m_format, stream, m_codec->codec_id);
    if (rules.decoderTrimsOff)
        m_codec->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    if (avcodec_open2(m_codec, decoder, nullptr) < 0)
        return MediaError::Undecodable;
    m_rate = m_codec->sample_rate > 0 ? m_codec->sample_rate : stream->codecpar->sample_rate;
    m_channels = m_codec->ch_layout.nb_channels == 1 ? 1 : 2;
    if (m_rate <= 0)
        return MediaError::Undecodable;

    m_packet = av_packet_alloc();
    m_frame = av_frame_alloc();
    if (!m_packet || !m_frame)
        return MediaError::Undecodable;

    m_passLimit = rules.cutAtStatedLength ? av_rescale_q(stream->duration, stream->time_base, AVRational {1, m_rate}) : -1;
    m_decoderDelay = rules.decoderDelay;
    restartPass();
    return MediaError::None;
}

void FFmpegSource::closeInput()
{
    swr_free(&m_swr);
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    avcodec_free_context(&m_codec);
    avformat_close_input(&m_format); // leaves the caller's m_io alone
    if (m_io) {
        av_freep(&m_io->buffer);
        avio_context_free(&m_io);
    }
    m_swrInFormat = -1;
}

void FFmpegSource::restartPass()
{
    m_firstPacket = true;
    m_skip = 0;
    m_pending.clear();
    m_pendingPos = 0;
    m_inputEnded = false;
    m_passFrames = 0;
    swr_free(&m_swr); // its filter history belongs to the old position
    m_swrInFormat = -1;
}

bool FFmpegSource::rewind()
{
    // Opened afresh rather than sought: after a seek FFmpeg does not skip the priming of AAC
    // or Opus again, so a second pass would differ from the first. Afresh from the same
    // descriptor, not the name: the file may be gone or replaced by now.
    closeInput();
    m_readFailed = false;
    if (interrupted())
        return false;
    return openInput() == MediaError::None;
}

bool FFmpegSource::convert(const AVFrame* frame)
{
    const int channels = frame->ch_layout.nb_channels;
    if (channels <= 0 || frame->nb_samples <= 0)
        return true;
    const int inRate = frame->sample_rate > 0 ? frame->sample_rate : m_rate;
    const std::uint64_t mask = frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? frame->ch_layout.u.mask : 0;
    if (!m_swr || m_swrInFormat != frame->format || m_swrInRate != inRate || m_swrInChannels != channels
        || m_swrInMask != mask) {
        swr_free(&m_swr);
        AVChannelLayout inLayout {};
        if (av_channel_layout_copy(&inLayout, &frame->ch_layout) < 0 || inLayout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&inLayout, channels);
        AVChannelLayout outLayout {};
        av_channel_layout_default(&outLayout, channels == 1 ? 1 : 2);
        const int made = swr_alloc_set_opts2(&m_swr, &outLayout, AV_SAMPLE_FMT_FLT, m_rate, &inLayout,
            AVSampleFormat(frame->format), inRate, 0, nullptr);
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_uninit(&outLayout);
        if (made < 0 || swr_init(m_swr) < 0) {
            swr_free(&m_swr);
            return false;
        }
        m_swrInFormat = frame->format;
        m_swrInRate = inRate;
        m_swrInChannels = channels;
        m_swrInMask = mask;
    }

    const bool mono = channels == 1;
    const int capacity = swr_get_out_samples(m_swr, frame->nb_samples);
    if (capacity <= 0)
        return true;
    // Drop what was read already, so the pending buffer holds at most one frame's worth.
    if (m_pendingPos > 0) {
        m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(m_pendingPos));
        m_pendingPos = 0;
    }
    const std::size_t base = m_pending.size();
    float* target;
    if (mono) {
        m_mono.resize(std::size_t(capacity));
        target = m_mono.data();
    } else {
        m_pending.resize(base + std::size_t(capacity) * 2);
        target = m_pending.data() + base;
    }
    uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(target)};
    const int got = swr_convert(m_swr, outPlanes, capacity, const_cast<const uint8_t**>(frame->extended_data),
        frame->nb_samples);
    if (got < 0) {
        m_pending.resize(base);
        return false;
    }
    if (mono) {
        m_pending.resize(base + std::size_t(got) * 2);
        for (int i = 0; i < got; ++i)
            m_pending[base + 2 * std::size_t(i)] = m_pending[base + 2 * std::size_t(i) + 1] = m_mono[std::size_t(i)];
    } else {
        m_pending.resize(base + std::size_t(got) * 2);
    }
    return true;
}

bool FFmpegSource::decodeMore()
{
    if (!m_format || !m_codec || interrupted())
        return false;
    const std::size_t had = m_pending.size() - m_pendingPos;
    for (;;) {
        const int received = avcodec_receive_frame(m_codec, m_frame);
        if (received == 0) {
            // With its own trimming off, the decoder says what it would have dropped from the
            // start: FFmpeg 7's Vorbis decoder puts out its first packet's samples and marks
            // them so, where FFmpeg 5 put out none. The end is cut at the stated length.
            const AVFrameSideData* skip = av_frame_get_side_data(m_frame, AV_FRAME_DATA_SKIP_SAMPLES);
            if ((m_codec->flags2 & AV_CODEC_FLAG2_SKIP_MANUAL) && skip && skip->size >= 4)
                m_skip += int(std::min<std::uint32_t>(AV_RL32(skip->data), std::uint32_t(m_frame->nb_samples)));
            const bool converted = convert(m_frame);
            av_frame_unref(m_frame);
            if (!converted) {
                // A layout or format the resampler will not take: the pass ends here as at a
                // failed read, and is reported so, rather than played on with a hole in it.
                m_readFailed = true;
                return false;
            }
            if (m_pending.size() - m_pendingPos > had)
                return true;
            continue;
        }
        if (received == AVERROR_EOF)
            return false;
        if (m_inputEnded)
            return false; // a broken tail after the flush: nothing more will come
        const int read = av_read_frame(m_format, m_packet);
        if (read < 0) {
            avcodec_send_packet(m_codec, nullptr);
            m_inputEnded = true;
            continue;
        }
        if (m_packet->stream_index == m_stream) {
            if (m_firstPacket) {
                m_firstPacket = false;
                std::size_t size = 0;
                const bool containerSkips = av_packet_get_side_data(m_packet, AV_PKT_DATA_SKIP_SAMPLES, &size) != nullptr;
                m_skip = containerSkips ? 0 : m_decoderDelay;
            }
            avcodec_send_packet(m_codec, m_packet); // a packet that does not decode is skipped
        }
        av_packet_unref(m_packet);
    }
}

std::size_t FFmpegSource::read(float* out, std::size_t frames)
{
    std::size_t done = 0;
    while (done < frames) {
        if (m_passLimit >= 0 && m_passFrames >= m_passLimit)
            break;
        std::size_t pending = (m_pending.size() - m_pendingPos) / 2;
        if (pending == 0) {
            if (!decodeMore())
                break;
            pending = (m_pending.size() - m_pendingPos) / 2;
        }
        if (m_skip > 0) {
            const std::size_t skipped = std::min<std::size_t>(pending, std::size_t(m_skip));
            m_pendingPos += skipped * 2;
            m_skip -= int(skipped);
            continue;
        }
        std::size_t take = std::min(pending, frames - done);
        if (m_passLimit >= 0)
            take = std::size_t(std::min<std::int64_t>(std::int64_t(take), m_passLimit - m_passFrames));
        std::memcpy(out + 2 * done, m_pending.data() + m_pendingPos, take * 2 * sizeof(float));
        m_pendingPos += take * 2;
        done += take;
        m_passFrames += std::int64_t(take);
    }
    return done;
}
