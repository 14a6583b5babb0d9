#include "batch_read.h"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "file_io.h"
#include "tovustore/fault.h"

namespace tovustore::durable::fileio {

// The submission and completion rings, mapped as io_uring_setup describes
// them (one mapping for both where the kernel shares it).
struct BatchReader::Ring {
  int fd = -1;
  void* sq = MAP_FAILED;
  std::size_t sq_len = 0;
  void* cq = MAP_FAILED;
  std::size_t cq_len = 0;
  io_uring_sqe* sqes = static_cast<io_uring_sqe*>(MAP_FAILED);
  std::size_t sqes_len = 0;
  std::atomic<unsigned>* sq_tail = nullptr;
  unsigned sq_mask = 0;
  unsigned* sq_array = nullptr;
  std::atomic<unsigned>* cq_head = nullptr;
  std::atomic<unsigned>* cq_tail = nullptr;
  unsigned cq_mask = 0;
  io_uring_cqe* cqes = nullptr;

  ~Ring() {
    if (sqes != MAP_FAILED) ::munmap(sqes, sqes_len);
    if (cq != MAP_FAILED && cq != sq) ::munmap(cq, cq_len);
    if (sq != MAP_FAILED) ::munmap(sq, sq_len);
    if (fd >= 0) ::close(fd);
  }

  bool setup() {
    io_uring_params p{};
    fd = int(::syscall(__NR_io_uring_setup, unsigned(kDepth), &p));
    if (fd < 0) return false;
    sq_len = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    cq_len = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    const bool single = p.features & IORING_FEAT_SINGLE_MMAP;
    if (single) sq_len = cq_len = std::max(sq_len, cq_len);
    sq = ::mmap(nullptr, sq_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQ_RING);
    if (sq == MAP_FAILED) return false;
    cq = single ? sq : ::mmap(nullptr, cq_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_CQ_RING);
    if (cq == MAP_FAILED) return false;
    sqes_len = p.sq_entries * sizeof(io_uring_sqe);
    sqes = static_cast<io_uring_sqe*>(
        ::mmap(nullptr, sqes_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES));
    if (sqes == MAP_FAILED) return false;
    auto* s = static_cast<char*>(sq);
    auto* c = static_cast<char*>(cq);
    sq_tail = reinterpret_cast<std::atomic<unsigned>*>(s + p.sq_off.tail);
    sq_mask = *reinterpret_cast<unsigned*>(s + p.sq_off.ring_mask);
    sq_array = reinterpret_cast<unsigned*>(s + p.sq_off.array);
    cq_head = reinterpret_cast<std::atomic<unsigned>*>(c + p.cq_off.head);
    cq_tail = reinterpret_cast<std::atomic<unsigned>*>(c + p.cq_off.tail);
    cq_mask = *reinterpret_cast<unsigned*>(c + p.cq_off.ring_mask);
    cqes = reinterpret_cast<io_uring_cqe*>(c + p.cq_off.cqes);
    return true;
  }

  // Submits reads and waits for all of them; each one's result (bytes
  // read, or -errno) lands in done[i]. 0; or -1 when the ring refused
  // them before any was taken (so none can still land in a buffer);
  // otherwise the errno it failed with.
  int run(int file, std::span<const ReadAt> reqs, int* done) {
    const unsigned tail = sq_tail->load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      const unsigned idx = (tail + unsigned(i)) & sq_mask;
      io_uring_sqe* e = &sqes[idx];
      std::memset(e, 0, sizeof *e);
      e->opcode = IORING_OP_READ;
      e->fd = file;
      e->addr = reinterpret_cast<std::uint64_t>(reqs[i].out);
      e->len = unsigned(reqs[i].len);
      e->off = reqs[i].offset;
      e->user_data = i;
      sq_array[idx] = idx;
    }
    sq_tail->store(tail + unsigned(reqs.size()), std::memory_order_release);
    std::size_t submitted = 0, got = 0;
    while (got < reqs.size()) {
      const unsigned want = unsigned(reqs.size() - got);
      const long r = ::syscall(__NR_io_uring_enter, fd, unsigned(reqs.size() - submitted), want,
                               IORING_ENTER_GETEVENTS, nullptr, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        return submitted == 0 ? -1 : errno;
      }
      submitted += std::size_t(r);
      unsigned head = cq_head->load(std::memory_order_relaxed);
      const unsigned end = cq_tail->load(std::memory_order_acquire);
      for (; head != end; ++head, ++got) {
        const io_uring_cqe& c = cqes[head & cq_mask];
        done[c.user_data] = c.res;
      }
      cq_head->store(head, std::memory_order_release);
    }
    return 0;
  }
};

namespace {
std::atomic<bool> plain_reads{false};
}  // namespace

BatchReader::BatchReader() {
  if (plain_reads.load(std::memory_order_relaxed)) return;
  auto* r = new Ring;
  if (r->setup())
    ring_ = r;
  else
    delete r;
}

BatchReader::~BatchReader() { delete ring_; }

StoreStatus BatchReader::read(int fd, const std::string& path, std::span<const ReadAt> reqs) {
  for (const ReadAt& q : reqs) STORE_TRY(ask_read(path, q.len));
  while (!reqs.empty()) {
    const std::span<const ReadAt> part = reqs.first(std::min(reqs.size(), kDepth));
    int done[kDepth];
    const int ran = ring_ ? ring_->run(fd, part, done) : -1;
    if (ran > 0) return StoreError::os(ran);
    if (ran < 0) {
      // No ring, or one the kernel will not take reads from (a filter on
      // system calls, say): one positioned read each from here on.
      delete ring_;
      ring_ = nullptr;
      for (const ReadAt& q : part) STORE_TRY(pread_unasked(fd, q.out, q.len, q.offset));
    } else {
      for (std::size_t i = 0; i < part.size(); ++i) {
        const ReadAt& q = part[i];
        if (done[i] == int(q.len)) continue;
        if (done[i] == 0) return eof_error();
        // A short read (or one the ring could not do, such as EAGAIN)
        // finishes as a plain read from where it stopped.
        const std::size_t have = done[i] > 0 ? std::size_t(done[i]) : 0;
        if (done[i] < 0 && done[i] != -EAGAIN && done[i] != -EINTR) return StoreError::os(-done[i]);
        STORE_TRY(pread_unasked(fd, static_cast<std::uint8_t*>(q.out) + have, q.len - have, q.offset + have));
      }
    }
    reqs = reqs.subspan(part.size());
  }
  return {};
}

}  // namespace tovustore::durable::fileio

namespace tovustore::durable {
void set_plain_batch_reads(bool plain) { fileio::plain_reads.store(plain); }
}  // namespace tovustore::durable
