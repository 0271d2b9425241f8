// sandbox-queue: inspects and prepares the device's System V message queues.
//
// Runs inside the device sandbox, where the queue keys are ftok("/tmp", ID)
// of the device's own /tmp. Records are those the device programs exchange:
// a long mtype followed by a 512-byte text field.
//
//   sandbox-queue read ID          drain the queue without waiting; one line
//                                  per record: "mtype=M size=S tail=zero|dirty text=T"
//                                  (T up to the first NUL; tail=zero when every
//                                  byte after that NUL is zero)
//   sandbox-queue send ID TEXT [MTYPE]
//                                  send one 512-byte record (MTYPE 1 by default)
//   sandbox-queue fill ID          send empty records until the queue is full;
//                                  prints how many went in
//   sandbox-queue count ID         print the number of records waiting
//   sandbox-queue create ID        create the queue (mode 0666) if missing
//   sandbox-queue remove ID        remove the queue
//   sandbox-queue key ID           print the key in hex, as ipcs shows it
//
// Exit status: 0 done, 1 a system call failed, 2 bad usage, 3 no such queue.
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kTextSize = 512;
constexpr int kUsage = 2;
constexpr int kNoQueue = 3;
constexpr long kFillLimit = 1000000;

struct Record {
  long mtype;
  char mtext[kTextSize];
};

// A larger receive buffer, so that a record longer than 512 bytes shows its
// real size instead of failing.
struct ReceiveBuffer {
  long mtype;
  char mtext[8192];
};

int usage() {
  std::fputs(
      "usage: sandbox-queue read|count|create|remove|key|fill ID\n"
      "       sandbox-queue send ID TEXT [MTYPE]\n"
      "ID is the ftok project id (1-255) of the queue key ftok(\"/tmp\", ID)\n",
      stderr);
  return kUsage;
}

bool parseLong(const char* text, long min, long max, long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && value >= min && value <= max;
}

bool keyFor(const char* idText, key_t& key) {
  long id = 0;
  if (!parseLong(idText, 1, 255, id)) {
    std::fprintf(stderr, "sandbox-queue: bad project id '%s'\n", idText);
    return false;
  }
  key = ftok("/tmp", static_cast<int>(id));
  if (key == -1) {
    std::perror("sandbox-queue: ftok(\"/tmp\")");
    return false;
  }
  return true;
}

// Returns the id of the existing queue for KEY, or -1 after a message.
int existingQueue(key_t key) {
  int queue = msgget(key, 0);
  if (queue == -1) {
    std::fprintf(stderr, "sandbox-queue: no queue with key 0x%08x: %s\n", static_cast<unsigned>(key),
                 std::strerror(errno));
  }
  return queue;
}

int readAll(int queue) {
  static ReceiveBuffer buffer;
  for (;;) {
    std::memset(&buffer, 0, sizeof buffer);
    ssize_t size = msgrcv(queue, &buffer, sizeof buffer.mtext, 0, IPC_NOWAIT | MSG_NOERROR);
    if (size == -1) {
      if (errno == ENOMSG) return 0;
      std::perror("sandbox-queue: msgrcv");
      return 1;
    }
    std::size_t length = strnlen(buffer.mtext, static_cast<std::size_t>(size));
    bool tailZero = true;
    for (std::size_t i = length; i < static_cast<std::size_t>(size); ++i) {
      if (buffer.mtext[i] != '\0') tailZero = false;
    }
    std::printf("mtype=%ld size=%zd tail=%s text=%.*s\n", buffer.mtype, size, tailZero ? "zero" : "dirty",
                static_cast<int>(length), buffer.mtext);
  }
}

int sendOne(int queue, const char* text, const char* mtypeText) {
  long mtype = 1;
  if (mtypeText != nullptr && !parseLong(mtypeText, 1, 0x7fffffffL, mtype)) return usage();
  if (std::strlen(text) >= kTextSize) {
    std::fputs("sandbox-queue: text longer than 511 bytes\n", stderr);
    return kUsage;
  }
  Record record{};
  record.mtype = mtype;
  std::memcpy(record.mtext, text, std::strlen(text));
  if (msgsnd(queue, &record, kTextSize, IPC_NOWAIT) == -1) {
    std::perror("sandbox-queue: msgsnd");
    return 1;
  }
  return 0;
}

int fill(int queue) {
  Record record{};
  record.mtype = 1;
  long sent = 0;
  while (sent < kFillLimit && msgsnd(queue, &record, kTextSize, IPC_NOWAIT) == 0) ++sent;
  if (sent == kFillLimit || errno != EAGAIN) {
    std::perror("sandbox-queue: msgsnd");
    return 1;
  }
  std::printf("%ld\n", sent);
  return 0;
}

int count(int queue) {
  msqid_ds info{};
  if (msgctl(queue, IPC_STAT, &info) == -1) {
    std::perror("sandbox-queue: msgctl(IPC_STAT)");
    return 1;
  }
  std::printf("%lu\n", static_cast<unsigned long>(info.msg_qnum));
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  key_t key = 0;
  if (!keyFor(argv[2], key)) return kUsage;

  if (command == "key" && argc == 3) {
    std::printf("0x%08x\n", static_cast<unsigned>(key));
    return 0;
  }
  if (command == "create" && argc == 3) {
    if (msgget(key, IPC_CREAT | 0666) == -1) {
      std::perror("sandbox-queue: msgget");
      return 1;
    }
    return 0;
  }
  const bool sending = command == "send" && (argc == 4 || argc == 5);
  const bool known = command == "read" || command == "count" || command == "remove" || command == "fill";
  if (!sending && !(known && argc == 3)) return usage();

  int queue = existingQueue(key);
  if (queue == -1) return kNoQueue;
  if (command == "read") return readAll(queue);
  if (command == "count") return count(queue);
  if (command == "fill") return fill(queue);
  if (command == "send") return sendOne(queue, argv[3], argc == 5 ? argv[4] : nullptr);
  if (msgctl(queue, IPC_RMID, nullptr) == -1) {
    std::perror("sandbox-queue: msgctl(IPC_RMID)");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
