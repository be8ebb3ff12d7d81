// Packet queues, frame queues, stream decoders and clocks of the player.
#include <cmath>

#include "FFBasePlay.h"

// ---------------------------------------------------------------------------
// TEvent

void TEvent::SetEvent() {
  // The flag is set under the lock that WaitFor's predicate reads, so a waiter either sees it
  // before sleeping or is woken by the notify; it stays set until ResetEvent, so later waiters
  // pass at once.
  std::lock_guard<std::mutex> lk(FLock);
  FSet = true;
  FCond.notify_all();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> lk(FLock);
  FSet = false;
}

bool TEvent::IsSet() {
  std::lock_guard<std::mutex> lk(FLock);
  return FSet;
}

TWaitResult TEvent::WaitFor(unsigned AMilliseconds) {
  std::unique_lock<std::mutex> lk(FLock);
  // The predicate absorbs spurious wake-ups and returns at once if the event is already set; a
  // zero timeout just polls the flag.
  if (FCond.wait_for(lk, std::chrono::milliseconds(AMilliseconds), [this] { return FSet; })) return wrSignaled;
  return wrTimeout;
}

// Microseconds of the monotonic clock turned into seconds, the unit of every clock below; e.g.
// 2500000 gives 2.5.
double NowSeconds() { return dyn::av_gettime_relative() / 1000000.0; }

// ---------------------------------------------------------------------------
// Packet queue

int packet_queue_init(TPacketQueue* q) {
  // The queue starts aborted: puts are refused and gets return -1 until packet_queue_start clears
  // the flag and queues the first flush marker.
  std::lock_guard<std::mutex> lk(q->mutex);
  q->list.clear();
  q->nb_packets = 0;
  q->size = 0;
  q->duration = 0;
  q->abort_request = 1;
  q->serial = 0;
  q->eof = 0;
  return 0;
}

static int packet_queue_put_private(TPacketQueue* q, AVPacket* pkt, bool flush) {
  // Callers hold q->mutex. A refused packet is left with the caller; packet_queue_put then unrefs
  // it.
  if (q->abort_request) return -1;
  TMyAVPacketList node{nullptr, 0, flush};
  if (!flush) {
    node.pkt = dyn::av_packet_alloc();
    if (!node.pkt) return -1;
    dyn::av_packet_move_ref(node.pkt, pkt);
  } else {
    // Each flush opens a new serial: later nodes carry the new number, and readers drop anything
    // queued under an older one.
    q->serial++;
  }
  node.serial = q->serial;
  q->list.push_back(node);
  q->nb_packets++;
  if (node.pkt) {
    // Every node adds a fixed overhead on top of its payload, so flush and empty nodes still weigh
    // something; packet_queue_get subtracts the same amounts.
    q->size += node.pkt->size + PACKET_NODE_OVERHEAD;
    q->duration += node.pkt->duration;
  } else {
    q->size += PACKET_NODE_OVERHEAD;
  }
  // Any new node clears eof, which frame_queue_peek_readable uses to stop waiting.
  q->eof = 0;
  q->cond.notify_all();
  return 0;
}

int packet_queue_put(TPacketQueue* q, AVPacket* pkt) {
  int ret;
  {
    std::lock_guard<std::mutex> lk(q->mutex);
    ret = packet_queue_put_private(q, pkt, false);
  }
  // On refusal the packet is released outside the lock; on success its data was already moved out.
  if (ret < 0) dyn::av_packet_unref(pkt);
  return ret;
}

int packet_queue_put_flush(TPacketQueue* q) {
  std::lock_guard<std::mutex> lk(q->mutex);
  return packet_queue_put_private(q, nullptr, true);
}

int packet_queue_put_nullpacket(TPacketQueue* q, AVPacket* pkt, int stream_index) {
  // Whatever pkt still holds is released, leaving an empty packet that the decoder treats as a
  // drain request.
  dyn::av_packet_unref(pkt);
  pkt->data = nullptr;
  pkt->size = 0;
  pkt->stream_index = stream_index;
  return packet_queue_put(q, pkt);
}

void packet_queue_flush(TPacketQueue* q) {
  std::lock_guard<std::mutex> lk(q->mutex);
  // Only packet nodes own an allocation; flush markers have none. Serial and abort state are left
  // as they are.
  for (TMyAVPacketList& n : q->list)
    if (n.pkt) dyn::av_packet_free(&n.pkt);
  q->list.clear();
  q->nb_packets = 0;
  q->size = 0;
  q->duration = 0;
}

void packet_queue_destroy(TPacketQueue* q) { packet_queue_flush(q); }

void packet_queue_abort(TPacketQueue* q) {
  std::lock_guard<std::mutex> lk(q->mutex);
  // Wakes every reader blocked in packet_queue_get, which then returns -1; frame queue waiters
  // test this same flag.
  q->abort_request = 1;
  q->cond.notify_all();
}

void packet_queue_start(TPacketQueue* q) {
  std::lock_guard<std::mutex> lk(q->mutex);
  q->abort_request = 0;
  // The first node after a start is a flush marker, so the decoder's first get moves it to the new
  // serial and flushes the codec.
  packet_queue_put_private(q, nullptr, true);
}

int packet_queue_get(TPacketQueue* q, AVPacket* pkt, int block, int* serial, bool* flush) {
  // Returns 1 with a node, 0 when empty and not blocking, -1 once aborted; abort is tested before
  // each take, so nothing is handed out after it.
  std::unique_lock<std::mutex> lk(q->mutex);
  for (;;) {
    if (q->abort_request) return -1;
    if (!q->list.empty()) {
      TMyAVPacketList node = q->list.front();
      q->list.pop_front();
      q->nb_packets--;
      if (node.pkt) {
        q->size -= node.pkt->size + PACKET_NODE_OVERHEAD;
        q->duration -= node.pkt->duration;
        // pkt receives the data and the node's empty shell is freed; for a flush node pkt is left
        // untouched.
        dyn::av_packet_move_ref(pkt, node.pkt);
        dyn::av_packet_free(&node.pkt);
      } else {
        q->size -= PACKET_NODE_OVERHEAD;
      }
      if (serial) *serial = node.serial;
      if (flush) *flush = node.flush;
      return 1;
    }
    if (!block) return 0;
    // Woken by any put, flush or abort; the loop rechecks both abort and the list.
    q->cond.wait(lk);
  }
}

bool packet_queue_has_key(TPacketQueue* q) {
  std::lock_guard<std::mutex> lk(q->mutex);
  for (const TMyAVPacketList& node : q->list)
    if (node.pkt && node.serial == q->serial && (node.pkt->flags & AV_PKT_FLAG_KEY)) return true;
  return false;
}

bool stream_has_enough_packets(AVStream* st, int stream_id, TPacketQueue* q) {
  // Enough means no such stream, an aborted queue, a cover picture, or more than MIN_FRAMES
  // packets spanning over a second (or of unknown length); e.g. time base 1/90000 and 100000 units
  // give about 1.11 s.
  return stream_id < 0 || !st || q->abort_request || (st->disposition & AV_DISPOSITION_ATTACHED_PIC) ||
         (q->nb_packets > MIN_FRAMES && (!q->duration || av_q2d(st->time_base) * q->duration > 1.0));
}

// ---------------------------------------------------------------------------
// Frame queue

void frame_queue_unref_item(TFFFrame* vp) {
  // Done under the slot's lock so a drawer holding it never sees the frame emptied mid-use;
  // clearing uploaded stops frame_queue_lock_current from handing the slot out.
  std::lock_guard<std::mutex> lk(vp->lock);
  vp->uploaded = 0;
  if (vp->frame) dyn::av_frame_unref(vp->frame);
  dyn::avsubtitle_free(&vp->sub);
}

int frame_queue_init(TFrameQueue* f, TPacketQueue* pktq, int max_size, int keep_last) {
  f->rindex = f->windex = 0;
  f->size = 0;
  f->rindex_shown = 0;
  f->pktq = pktq;
  // The ring never exceeds the FRAME_QUEUE_SIZE slots of the array. windex belongs to the writer,
  // rindex to the reader; size, under f->mutex, is what they share.
  f->max_size = max_size < FRAME_QUEUE_SIZE ? max_size : FRAME_QUEUE_SIZE;
  // With keep_last the last shown frame stays in its slot after frame_queue_next: rindex points at
  // it and rindex_shown is 1.
  f->keep_last = keep_last ? 1 : 0;
  f->current = nullptr;
  for (int i = 0; i < f->max_size; i++)
    if (!(f->queue[i].frame = dyn::av_frame_alloc())) return AVERROR(ENOMEM);
  // A spare frame outside the ring: frame_queue_next moves the on-screen picture here when its
  // slot is released.
  if (!(f->held.frame = dyn::av_frame_alloc())) return AVERROR(ENOMEM);
  return 0;
}

void frame_queue_destroy(TFrameQueue* f) {
  // current is cleared first so frame_queue_lock_current stops handing out frames about to be
  // freed.
  f->current = nullptr;
  if (f->held.frame) {
    std::lock_guard<std::mutex> lk(f->held.lock);
    dyn::av_frame_free(&f->held.frame);
  }
  for (int i = 0; i < f->max_size; i++) {
    TFFFrame* vp = &f->queue[i];
    if (!vp->frame) continue;
    frame_queue_unref_item(vp);
    // Each free happens under that frame's own lock, so a drawer still holding it finishes first.
    std::lock_guard<std::mutex> lk(vp->lock);
    dyn::av_frame_free(&vp->frame);
  }
}

void frame_queue_signal(TFrameQueue* f) {
  // Taking the mutex before notifying keeps a waiter between its predicate test and its sleep from
  // missing the wake-up after an abort.
  std::lock_guard<std::mutex> lk(f->mutex);
  f->cond.notify_all();
}

// The next frame to show, skipping the kept one; e.g. max_size 3, rindex 2 and rindex_shown 1 give
// slot 0.
TFFFrame* frame_queue_peek(TFrameQueue* f) { return &f->queue[(f->rindex + f->rindex_shown) % f->max_size]; }
TFFFrame* frame_queue_peek_next(TFrameQueue* f) {
  return &f->queue[(f->rindex + f->rindex_shown + 1) % f->max_size];
}
TFFFrame* frame_queue_peek_last(TFrameQueue* f) { return &f->queue[f->rindex]; }

TFFFrame* frame_queue_peek_writable(TFrameQueue* f) {
  std::unique_lock<std::mutex> lk(f->mutex);
  // Blocks the writer while the ring is full; null only on abort, so the caller must test it
  // before filling the slot.
  f->cond.wait(lk, [f] { return f->size < f->max_size || f->pktq->abort_request; });
  if (f->pktq->abort_request) return nullptr;
  return &f->queue[f->windex];
}

TFFFrame* frame_queue_peek_readable(TFrameQueue* f) {
  std::unique_lock<std::mutex> lk(f->mutex);
  f->cond.wait(lk, [f] {
    // The kept frame does not count as readable; eof also ends the wait, and with nothing left the
    // reader then gets null.
    return f->size - f->rindex_shown > 0 || f->pktq->abort_request || f->pktq->eof;
  });
  if (f->pktq->abort_request) return nullptr;
  if (f->size - f->rindex_shown <= 0) return nullptr;
  return &f->queue[(f->rindex + f->rindex_shown) % f->max_size];
}

void frame_queue_push(TFrameQueue* f) {
  // windex is touched only by the writer, so it moves outside the lock; size changes under it,
  // after the slot is filled.
  if (++f->windex == f->max_size) f->windex = 0;
  std::lock_guard<std::mutex> lk(f->mutex);
  f->size++;
  f->cond.notify_all();
}

void frame_queue_next(TFrameQueue* f) {
  // With keep_last the first call after a show only marks the frame shown; each later call
  // releases the old one and moves on.
  if (f->keep_last && !f->rindex_shown) {
    std::lock_guard<std::mutex> lk(f->mutex);
    f->rindex_shown = 1;
    return;
  }
  TFFFrame* vp = &f->queue[f->rindex];
  {
    // Under the slot's lock: a reader that holds it and still finds its slot
    // current has the picture on screen, not a slot being refilled. The
    // picture stays on screen until the next is drawn, and stays at hand
    // meanwhile: it moves to the held frame, and the slot is free.
    std::lock_guard<std::mutex> lk(vp->lock);
    if (f->current.load() == vp) {
      TFFFrame& held = f->held;
      std::lock_guard<std::mutex> hl(held.lock);
      // Only the data moves, so the fields are copied one by one; uploaded is set so lock_current
      // hands the held frame out.
      if (held.frame && vp->frame) {
        dyn::av_frame_unref(held.frame);
        dyn::av_frame_move_ref(held.frame, vp->frame);
        held.serial = vp->serial;
        held.pts = vp->pts;
        held.duration = vp->duration;
        held.pos = vp->pos;
        held.width = vp->width;
        held.height = vp->height;
        held.format = vp->format;
        held.sar = vp->sar;
        held.flip_v = vp->flip_v;
        held.key_frame = vp->key_frame;
        held.uploaded = 1;
        f->current = &held;
      } else {
        // current is cleared rather than left pointing at a slot about to be reused.
        f->current = nullptr;
      }
    }
  }
  // Releases what is left in the slot: the whole frame if it was not on screen, otherwise just its
  // subtitle and flag.
  frame_queue_unref_item(vp);
  std::lock_guard<std::mutex> lk(f->mutex);
  // The slot is returned only now, under f->mutex, so a writer in peek_writable cannot refill it
  // while it is emptied.
  f->rindex = (f->rindex + 1) % f->max_size;
  f->size--;
  f->cond.notify_all();
}

// Frames not yet shown; e.g. size 3 with rindex_shown 1 leaves 2.
int frame_queue_nb_remaining(TFrameQueue* f) { return f->size - f->rindex_shown; }

int64_t frame_queue_last_pos(TFrameQueue* f) {
  // Read from another thread than the queue's reader: the entry must not be
  // released meanwhile.
  std::lock_guard<std::mutex> lk(f->mutex);
  TFFFrame* fp = &f->queue[f->rindex];
  // Only a frame already shown and of the current serial gives a position; after a seek the answer
  // is -1.
  if (f->rindex_shown && fp->serial == f->pktq->serial) return fp->pos;
  return -1;
}

double frame_queue_last_end(TFrameQueue* f) {
  std::lock_guard<std::mutex> lk(f->mutex);
  const TFFFrame* fp = &f->queue[f->rindex];
  // E.g. pts 10.0 and duration 0.04 give 10.04; NaN when nothing was shown, the serial is old or
  // pts is missing.
  if (f->rindex_shown && fp->serial == f->pktq->serial && !std::isnan(fp->pts)) return fp->pts + fp->duration;
  return NAN;
}

TFFFrame* frame_queue_lock_current(TFrameQueue* f, std::unique_lock<std::mutex>& ALock) {
  // A picture taken for the screen and being drawn is the one on screen
  // once the call returns: a step or a still judged meanwhile would be
  // judged on the one before. Off the refresh's own thread, wait for it;
  // a draw that hangs costs a second, not the call.
  {
    std::unique_lock<std::mutex> draw(f->draw_mutex);
    // The drawer's own thread skips the wait, which it would otherwise spend waiting on itself.
    if (f->drawing && f->drawer != std::this_thread::get_id())
      f->draw_cond.wait_for(draw, std::chrono::seconds(1), [f] { return !f->drawing; });
  }
  // The picture may have moved on (to the held frame, or the next one drawn)
  // before the lock: then the one on screen now is taken.
  for (int tries = 0; tries < 4; tries++) {
    // Loaded once so the lock and the recheck below refer to the same slot.
    TFFFrame* vp = f->current;
    if (!vp) return nullptr;
    // While this lock is held, frame_queue_next cannot move or release the frame.
    ALock = std::unique_lock<std::mutex>(vp->lock);
    if (f->current.load() == vp) {
      // A current slot not yet uploaded has nothing on screen to hand out, so the search stops.
      if (vp->uploaded) return vp;
      break;
    }
    // current changed between the load and the lock; retry with the new one, at most four times.
    ALock.unlock();
  }
  // The caller owns the lock only when the result is not null.
  if (ALock.owns_lock()) ALock.unlock();
  return nullptr;
}

void frame_queue_set_current(TFrameQueue* f, TFFFrame* vp) {
  f->current = vp;
  TFFFrame& held = f->held;
  // Making a ring slot current leaves the held copy stale, so it is emptied; making the held frame
  // current keeps it.
  if (vp == &held) return;
  std::lock_guard<std::mutex> hl(held.lock);
  held.uploaded = 0;
  if (held.frame) dyn::av_frame_unref(held.frame);
}

void frame_queue_begin_draw(TFrameQueue* f) {
  std::lock_guard<std::mutex> lk(f->draw_mutex);
  f->drawing = true;
  f->drawer = std::this_thread::get_id();
}

bool frame_queue_begin_draw_playing(TFrameQueue* f, const std::atomic<int>& APaused) {
  std::lock_guard<std::mutex> lk(f->draw_mutex);
  // Checked under draw_mutex: a paused player starts no draw, so lock_current callers do not wait
  // on one.
  if (APaused) return false;
  f->drawing = true;
  f->drawer = std::this_thread::get_id();
  return true;
}

void frame_queue_end_draw(TFrameQueue* f) {
  {
    std::lock_guard<std::mutex> lk(f->draw_mutex);
    // An end without a begin, or a second end, does nothing and wakes no one.
    if (!f->drawing) return;
    f->drawing = false;
  }
  f->draw_cond.notify_all();
}

void note_dropped_picture(TVideoState* is, double pts, int serial) {
  if (std::isnan(pts)) return;
  std::lock_guard<std::mutex> lk(is->dropped_lock);
  // Keeps the latest dropped pts per serial; a new serial replaces it whatever its pts. E.g. drops
  // at 5.0 then 4.0 on serial 2 keep 5.0.
  if (serial != is->dropped_serial || pts > is->dropped_pts) {
    is->dropped_pts = pts;
    is->dropped_serial = serial;
  }
}

bool dropped_after(TVideoState* is, double pts, int serial) {
  std::lock_guard<std::mutex> lk(is->dropped_lock);
  return serial == is->dropped_serial && is->dropped_pts > pts;
}

// ---------------------------------------------------------------------------
// Decoder

void decoder_init(TDecoder* d, AVCodecContext* avctx, TPacketQueue* queue,
                  std::condition_variable* empty_queue_cond) {
  // The packet reused for every read; decoder_destroy frees it, along with avctx.
  d->pkt = dyn::av_packet_alloc();
  d->avctx = avctx;
  d->queue = queue;
  d->empty_queue_cond = empty_queue_cond;
  d->start_pts = AV_NOPTS_VALUE;
  // -1 matches no queue serial, so the first call goes straight to reading packets.
  d->pkt_serial = -1;
  d->finished = 0;
  d->packet_pending = false;
}

int decoder_decode_frame(TDecoder* d, AVFrame* frame, AVSubtitle* sub, TFFBasePlayer* player) {
  // Returns 1 with a frame or subtitle, 0 when the current serial has ended, -1 on abort. Each
  // pass drains the codec, then feeds it one packet.
  int ret = AVERROR(EAGAIN);
  for (;;) {
    // Frames are taken only while the codec's packets are of the current serial; after a seek
    // packets are read until a flush resets it.
    if (d->queue->serial == d->pkt_serial) {
      int errors = 0;
      do {
        if (d->queue->abort_request) return -1;
        switch (d->avctx->codec_type) {
          case AVMEDIA_TYPE_VIDEO:
            ret = dyn::avcodec_receive_frame(d->avctx, frame);
            if (ret >= 0) {
              // -1 takes the codec's best guess, 0 the packet's dts; other values keep the frame's
              // own pts.
              if (player->decoder_reorder_pts() == -1)
                frame->pts = frame->best_effort_timestamp;
              else if (!player->decoder_reorder_pts())
                frame->pts = frame->pkt_dts;
            }
            break;
          case AVMEDIA_TYPE_AUDIO:
            ret = dyn::avcodec_receive_frame(d->avctx, frame);
            if (ret >= 0) {
              // Audio pts is counted in samples; e.g. pts 90000 in 1/90000 at 48000 Hz becomes
              // 48000.
              AVRational tb{1, frame->sample_rate};
              if (frame->pts != AV_NOPTS_VALUE)
                frame->pts = dyn::av_rescale_q(frame->pts, d->avctx->pkt_timebase, tb);
              else if (d->next_pts != AV_NOPTS_VALUE)
                frame->pts = dyn::av_rescale_q(d->next_pts, d->next_pts_tb, tb);
              if (frame->pts != AV_NOPTS_VALUE) {
                // E.g. pts 48000 and 1024 samples give 49024, used when the next frame lacks a
                // pts.
                d->next_pts = frame->pts + frame->nb_samples;
                d->next_pts_tb = tb;
              }
            }
            break;
          default:
            break;
        }
        if (ret == AVERROR_EOF) {
          // finished records which serial ended, so it counts only while that serial is current;
          // the flush readies the codec for new input.
          d->finished = d->pkt_serial.load();
          dyn::avcodec_flush_buffers(d->avctx);
          return 0;
        }
        if (ret >= 0) return 1;
        // Other errors belong to single frames: ask again, but a decoder
        // that keeps failing must not spin for ever; then take the next packet.
        if (ret != AVERROR(EAGAIN) && ++errors > 1000) {
          if (!d->receive_error_logged) {
            d->receive_error_logged = true;
            player->LogMsg(llWarning, print_error("avcodec_receive_frame()", ret));
          }
          // After over 1000 consecutive errors the loop ends as if input were wanted and the next
          // packet is read; the warning is logged only once.
          ret = AVERROR(EAGAIN);
        }
      } while (ret != AVERROR(EAGAIN));
    }

    bool flush = false;
    do {
      // Whoever waits on empty_queue_cond is woken when the decoder finds the queue empty.
      if (d->queue->nb_packets == 0) d->empty_queue_cond->notify_all();
      // A packet the codec refused earlier is sent again before a new one is read.
      if (d->packet_pending) {
        d->packet_pending = false;
        flush = false;
      } else {
        int serial = 0;
        dyn::av_packet_unref(d->pkt);
        if (packet_queue_get(d->queue, d->pkt, 1, &serial, &flush) < 0) return -1;
        d->pkt_serial = serial;
      }
      // Packets of an older serial are dropped, and reading goes on until one of the current
      // serial arrives.
      if (d->queue->serial == d->pkt_serial) break;
      dyn::av_packet_unref(d->pkt);
    } while (true);

    // Data packets before the next key frame are thrown away; flush nodes and drain packets pass.
    if (d->skip_to_key && !flush && d->pkt->data) {
      if (!(d->pkt->flags & AV_PKT_FLAG_KEY)) {
        dyn::av_packet_unref(d->pkt);
        continue;
      }
      d->skip_to_key = false;
      d->keep_next = true;
      dyn::avcodec_flush_buffers(d->avctx);  // no picture may refer to the skipped ones
    }
    if (flush) {
      // A flush resets decoding: a pending skip is dropped, the end state cleared and audio timing
      // restarted from start_pts.
      d->skip_to_key = false;
      dyn::avcodec_flush_buffers(d->avctx);
      // The sound's flush says nothing of the pictures still on their way.
      if (TVideoStateRef is = player->VideoStateRef(); is && d == &is->viddec) is->seek_flushed = 1;
      d->finished = 0;
      d->next_pts = d->start_pts;
      d->next_pts_tb = d->start_pts_tb;
      continue;
    }
    // An empty packet is the drain request put by packet_queue_put_nullpacket.
    const bool drain = !d->pkt->data && d->pkt->size == 0;
    if (d->avctx->codec_type == AVMEDIA_TYPE_SUBTITLE) {
      int got_frame = 0;
      ret = dyn::avcodec_decode_subtitle2(d->avctx, sub, &got_frame, d->pkt);
      if (ret < 0) {
        // A failing subtitle packet is skipped rather than ending the decode.
        ret = AVERROR(EAGAIN);
      } else {
        // A drain that still produced a subtitle is kept for another call, as more may follow.
        if (got_frame && !d->pkt->data) d->packet_pending = true;
        ret = got_frame ? 0 : (d->pkt->data ? AVERROR(EAGAIN) : AVERROR_EOF);
      }
      if (!d->packet_pending) dyn::av_packet_unref(d->pkt);
      if (ret == 0) return 1;
      if (ret == AVERROR_EOF) {
        d->finished = d->pkt_serial.load();
        return 0;
      }
    } else {
      // The loop above returns only when the codec wants input, so EAGAIN here is unexpected; the
      // packet is kept and resent.
      if (dyn::avcodec_send_packet(d->avctx, d->pkt) == AVERROR(EAGAIN)) {
        dyn::av_log(d->avctx, AV_LOG_ERROR,
               "Receive_frame and send_packet both returned EAGAIN, which is an API violation.\n");
        d->packet_pending = true;
      }
      if (drain) {
        TVideoStateRef is = player->VideoStateRef();
        // Once the drain packet is sent, the player's position is updated unless EndEventDone is
        // set.
        if (is && !is->EndEventDone) player->UpdatePosition();
      }
      if (!d->packet_pending) dyn::av_packet_unref(d->pkt);
    }
  }
}

void decoder_abort(TDecoder* d, TFrameQueue* fq) {
  // Abort wakes the thread if blocked on packets, the signal if blocked on a full frame queue;
  // only then can the join finish. Packets are freed after it.
  packet_queue_abort(d->queue);
  frame_queue_signal(fq);
  if (d->decoder_tid.joinable()) d->decoder_tid.join();
  packet_queue_flush(d->queue);
}

void decoder_destroy(TDecoder* d) {
  if (d->pkt) dyn::av_packet_free(&d->pkt);
  if (d->avctx) dyn::avcodec_free_context(&d->avctx);
}

// ---------------------------------------------------------------------------
// Clocks

double get_clock(TClock* c) {
  // NaN while the clock's serial differs from the queue's, e.g. after a seek before the first new
  // frame set it.
  if (c->check_serial && c->queue_serial && *c->queue_serial != c->serial) return NAN;
  if (c->paused) return c->pts;
  const double time = NowSeconds();
  // E.g. set to 10.0 at time 100.0 and read at 102.0 at speed 0.5: -90 + 102 - 2 × 0.5 = 11.0.
  return c->pts_drift + time - (time - c->last_updated) * (1.0 - c->speed);
}

void set_clock_at(TClock* c, double pts, int serial, double time) {
  c->pts = pts;
  c->last_updated = time;
  c->pts_drift = pts - time;
  c->serial = serial;
}

void set_clock(TClock* c, double pts, int serial) { set_clock_at(c, pts, serial, NowSeconds()); }

void set_clock_speed(TClock* c, double speed) {
  // Re-based without the serial test, so a stale clock keeps its value.
  const bool check = c->check_serial;
  c->check_serial = false;
  // Re-basing at the current value keeps the clock continuous: the old speed applies up to now,
  // the new one from now on.
  set_clock(c, get_clock(c), c->serial);
  c->check_serial = check;
  c->speed = speed;
}

void init_clock(TClock* c, std::atomic<int>* queue_serial) {
  c->speed = 1.0;
  c->paused = 0;
  c->queue_serial = queue_serial;
  c->check_serial = true;
  // A fresh clock reads as NaN in the arithmetic until set, and serial -1 matches no queue.
  set_clock(c, NAN, -1);
}

void sync_clock_to_slave(TClock* c, TClock* slave) {
  const double clock = get_clock(c);
  const double slave_clock = get_clock(slave);
  // At a chosen speed a slave that lags far behind (pictures or sound that
  // cannot keep up) must not drag the time back; one ahead still pulls.
  if (!std::isnan(clock) && slave->speed != 1.0 && slave_clock < clock) return;
  // c jumps to the slave's time when it has none or the two differ by more than
  // AV_NOSYNC_THRESHOLD; smaller gaps are left.
  if (!std::isnan(slave_clock) && (std::isnan(clock) || std::fabs(clock - slave_clock) > AV_NOSYNC_THRESHOLD))
    set_clock(c, slave_clock, slave->serial);
}

int get_master_sync_type(TVideoState* is) {
  // The choice is cached, since it depends on which streams exist, until av_sync_type_ok is
  // cleared.
  if (is->av_sync_type_ok == 1) return is->master_sync_type;
  int t;
  const bool audio = is->audio_st != nullptr, video = is->video_st != nullptr;
  switch (is->av_sync_type.load()) {
    case AV_SYNC_VIDEO_MASTER:
      // A wanted master whose stream is absent falls back to the other stream, then to the
      // external clock.
      t = video ? AV_SYNC_VIDEO_MASTER : (audio ? AV_SYNC_AUDIO_MASTER : AV_SYNC_EXTERNAL_CLOCK);
      break;
    case AV_SYNC_AUDIO_MASTER:
      t = audio ? AV_SYNC_AUDIO_MASTER : (video ? AV_SYNC_VIDEO_MASTER : AV_SYNC_EXTERNAL_CLOCK);
      break;
    default:
      t = AV_SYNC_EXTERNAL_CLOCK;
  }
  is->master_sync_type = t;
  is->av_sync_type_ok = 1;
  return t;
}

double get_master_clock(TVideoState* is) {
  switch (get_master_sync_type(is)) {
    case AV_SYNC_VIDEO_MASTER: return get_clock(&is->vidclk);
    case AV_SYNC_AUDIO_MASTER: return get_clock(&is->audclk);
    default: return get_clock(&is->extclk);
  }
}

void check_external_clock_speed(TVideoState* is) {
  const bool vlow = is->video_stream >= 0 && is->videoq.nb_packets <= EXTERNAL_CLOCK_MIN_FRAMES;
  const bool alow = is->audio_stream >= 0 && is->audioq.nb_packets <= EXTERNAL_CLOCK_MIN_FRAMES;
  const double speed = is->extclk.speed;
  // The external clock slows by a step while any present queue runs low, speeds up while all are
  // full, and otherwise steps back toward 1.0.
  if (vlow || alow) {
    set_clock_speed(&is->extclk, std::max(EXTERNAL_CLOCK_SPEED_MIN, speed - EXTERNAL_CLOCK_SPEED_STEP));
  } else if ((is->video_stream < 0 || is->videoq.nb_packets > EXTERNAL_CLOCK_MAX_FRAMES) &&
             (is->audio_stream < 0 || is->audioq.nb_packets > EXTERNAL_CLOCK_MAX_FRAMES)) {
    set_clock_speed(&is->extclk, std::min(EXTERNAL_CLOCK_SPEED_MAX, speed + EXTERNAL_CLOCK_SPEED_STEP));
  } else if (speed != 1.0) {
    // (1 - speed) / |1 - speed| is just the sign, so 1.003 moves down by one step.
    set_clock_speed(&is->extclk, speed + EXTERNAL_CLOCK_SPEED_STEP * (1.0 - speed) / std::fabs(1.0 - speed));
  }
}

double master_clock_speed(TVideoState* is) {
  double speed;
  switch (get_master_sync_type(is)) {
    case AV_SYNC_VIDEO_MASTER: speed = is->vidclk.speed; break;
    case AV_SYNC_AUDIO_MASTER: speed = is->audclk.speed; break;
    default: speed = is->extclk.speed;
  }
  // A non-positive speed falls back to 1.0, so callers may divide by the result.
  return speed > 0 ? speed : 1.0;
}

bool behind_the_sound(TVideoState* is, const TFFFrame* vp) {
  if (get_master_sync_type(is) != AV_SYNC_AUDIO_MASTER || std::isnan(vp->pts)) return false;
  // An audio clock of an older serial gives no judgement.
  if (is->audclk.serial != is->audioq.serial) return false;
  const double heard = get_clock(&is->audclk);
  // E.g. a picture at 5.0 lasting 0.04 is behind once the sound passes 5.04 plus
  // FAR_BEHIND_THE_SOUND.
  return !std::isnan(heard) && vp->pts + vp->duration + FAR_BEHIND_THE_SOUND < heard;
}

bool paused_at_sound(TVideoState* is) {
  // NaN in pause_at means no pause point is set.
  return is->open_paused && !std::isnan(is->pause_at.load());
}

bool clock_waits_picture(TVideoState* is) {
  const int waits = is->clock_waits_picture;
  // 0 means no wait; 1 is the open's wait, other values a seek's.
  if (!waits || !is->video_st) return false;
  // The open's picture holds the clocks at a speed on the external clock, a
  // seek's on the clock of the sound or the pictures (the external one is set
  // to the seek's target).
  const bool external = get_master_sync_type(is) == AV_SYNC_EXTERNAL_CLOCK;
  if (waits == 1 ? !(external && is->extclk.speed != 1.0) : external) return false;
  // A video stream that ends without a picture does not hold the sound.
  return !(is->viddec.finished == is->videoq.serial && frame_queue_nb_remaining(&is->pictq) == 0);
}

// The picture's length and its distance to the master are media seconds; the
// wait is in real ones, which pass speed times slower at a chosen speed. So a
// gap in the pictures is waited out at that pace, not at 1X, and pictures
// early or late are brought to the master as at 1X.
double compute_target_delay(double delay, TVideoState* is) {
  const int master = get_master_sync_type(is);
  const double speed = master_clock_speed(is);
  // With video as master nothing is corrected; e.g. a 0.04 s picture at speed 0.5 waits 0.08 s.
  if (master == AV_SYNC_VIDEO_MASTER) return delay / speed;
  const double diff = get_clock(&is->vidclk) - get_master_clock(is);
  const double sync_threshold = std::max(AV_SYNC_THRESHOLD_MIN, std::min(AV_SYNC_THRESHOLD_MAX, delay));
  double media_delay = delay;
  // A gap unknown or of at least max_frame_duration is a jump, not drift, and is left alone.
  if (std::isnan(diff) || std::fabs(diff) >= is->max_frame_duration) {
    // not corrected
  } else if (diff <= -sync_threshold) {
    // Video late: the wait shrinks by the lag, not below zero; e.g. delay 0.04 and diff -0.03 give
    // 0.01.
    media_delay = std::max(0.0, delay + diff);
  } else if (diff >= sync_threshold && delay > AV_SYNC_FRAMEDUP_THRESHOLD) {
    // Video early: long pictures wait out the whole lead, short ones are held twice their length.
    media_delay = delay + diff;
  } else if (diff >= sync_threshold) {
    media_delay = 2 * delay;
  }
  return media_delay / speed;
}

double vp_duration(TVideoState* is, TFFFrame* vp, TFFFrame* nextvp) {
  // Frames of different serials lie on different timelines, so no length is derived.
  if (vp->serial != nextvp->serial) return 0.0;
  const double d = nextvp->pts - vp->pts;
  // E.g. pts 1.00 and 1.04 give 0.04; an unknown, non-positive or too long gap falls back to the
  // frame's duration.
  if (std::isnan(d) || d <= 0 || d > is->max_frame_duration) return vp->duration;
  return d;
}

void update_video_pts(TVideoState* is, double pts, int64_t pos, int serial) {
  (void)pos;
  set_clock(&is->vidclk, pts, serial);
  // The external clock follows the pictures only when it has drifted too far from them.
  sync_clock_to_slave(&is->extclk, &is->vidclk);
}

int synchronize_audio(TVideoState* is, int nb_samples) {
  int wanted = nb_samples;
  // As master the sound plays every sample as decoded; only as a slave is it stretched or cut.
  if (get_master_sync_type(is) != AV_SYNC_AUDIO_MASTER) {
    const double diff = get_clock(&is->audclk) - get_master_clock(is);
    if (!std::isnan(diff) && std::fabs(diff) < AV_NOSYNC_THRESHOLD) {
      // A decaying sum; times (1 - coef) it gives a weighted mean of recent differences.
      is->audio_diff_cum = diff + is->audio_diff_avg_coef * is->audio_diff_cum;
      // No correction until AUDIO_DIFF_AVG_NB differences are gathered.
      if (is->audio_diff_avg_count < AUDIO_DIFF_AVG_NB) {
        is->audio_diff_avg_count++;
      } else {
        const double avg_diff = is->audio_diff_cum * (1.0 - is->audio_diff_avg_coef);
        if (std::fabs(avg_diff) >= is->audio_diff_threshold) {
          // The mean decides whether to correct, the current difference how much; e.g. 0.01 s at
          // 48000 Hz adds 480 samples before clamping.
          wanted = nb_samples + int(diff * is->audio_src.freq);
          const int min_nb = nb_samples * (100 - SAMPLE_CORRECTION_PERCENT_MAX) / 100;
          const int max_nb = nb_samples * (100 + SAMPLE_CORRECTION_PERCENT_MAX) / 100;
          wanted = av_clip(wanted, min_nb, max_nb);
        }
        dyn::av_log(nullptr, AV_LOG_TRACE, "diff=%f adiff=%f sample_diff=%d apts=%0.3f %f\n", diff, avg_diff,
               wanted - nb_samples, is->audio_clock, is->audio_diff_threshold);
      }
    } else {
      // A gap too large or unknown restarts the averaging.
      is->audio_diff_avg_count = 0;
      is->audio_diff_cum = 0;
    }
  }
  return wanted;
}

bool is_realtime(AVFormatContext* s) {
  const char* name = s->iformat ? s->iformat->name : "";
  // Formats named rtp, rtsp or sdp, or an opened url starting with rtp: or udp:, count as
  // realtime.
  if (!strcmp(name, "rtp") || !strcmp(name, "rtsp") || !strcmp(name, "sdp")) return true;
  if (s->pb && s->url && (!strncmp(s->url, "rtp:", 4) || !strncmp(s->url, "udp:", 4))) return true;
  return false;
}
