#include "checks/check_queue.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "core/output.h"
#include "core/run_state.h"
#include "platform/platform.h"

namespace kv {

namespace {

// How long a wait for the workers lasts before the stop key is asked for.
constexpr int WAIT_MS = 10;
// A worker whose output waits behind another's may send this much before
// it is made to wait; the first in line sends as much as it likes.
constexpr size_t READ_AHEAD = 1u << 20;
// How much of one worker's output is read at a time.
constexpr size_t READ_AT_ONCE = 1u << 20;
// Output replayed is let go of in pieces of this size.
constexpr size_t RELEASE_SIZE = 1u << 20;

struct QueueItem;

struct WorkerSlot {
  Worker worker;
  QueueItem* check = nullptr;  // the check it is doing; null: free
};

struct QueueItem {
  enum Type { OUTPUT, CHECK, CLOSE } type = OUTPUT;
  // OUTPUT: what the run printed after the items before it.
  OutputJournal journal;
  // CHECK: its worker while it runs; what the worker sent (`replayed` of it
  // replayed, `scanned` of it looked through for the end); whether the end
  // came, or the worker ended without it; the file checked.
  WorkerSlot* slot = nullptr;
  std::string received;
  size_t replayed = 0;
  size_t scanned = 0;
  bool done = false;
  bool lost = false;
  std::string label;
  // CLOSE: the company to give back.
  CompanyPtr company;
};


// In a worker: a fatal error is its check's last entry, and its last work.
// The hook's context is the worker's run.
void workerFatal(void* context, const char* message) {
  RunState& run = *static_cast<RunState*>(context);
  OutputJournal* journal = run.output.journal();
  journalFatal(run, message);
  sendJournal(*journal);
  leaveWorker(0);
}

// What a worker is told of the run before its first check, in either way
// it is made: the run's options and its channels. The check reads nothing
// else of the run but the state checks leave for each other, which it asks
// for. Numbers are 32 bits, least significant byte first; a text is its
// size and its bytes.
void appendNumber(std::string& to, uint32_t value) {
  for (size_t k = 0; k < 4; ++k) to.push_back(char(uint8_t(value >> (8 * k))));
}

std::string workerStart(RunState& run) {
  const RunOptions& o = run.options;
  const ChannelSet channels = run.output.channelSet();
  std::string start;
  for (bool flag : {o.beep, o.summarise_bad, o.check_data, o.summarise_errors, o.keep_error_file,
                    o.check_signature, o.summarise_good, o.show_search, o.check_indexes, o.check_pages,
                    o.check_records, o.check_keys, channels.console, channels.out, channels.err, channels.error_file})
    start.push_back(char(flag));
  for (uint32_t number : {o.listing_level, o.summary_level, o.verbosity}) appendNumber(start, number);
  appendNumber(start, uint32_t(o.error_file_name.size()));
  start += o.error_file_name;
  return start;
}

// Takes what workerStart made; false when it is not that.
bool takeWorkerStart(RunState& run, std::string_view start) {
  constexpr size_t FLAGS = 16;
  if (start.size() < FLAGS + 16) return false;
  bool flags[FLAGS];
  for (size_t k = 0; k < FLAGS; ++k) flags[k] = start[k] != 0;
  uint32_t numbers[4];
  for (size_t n = 0; n < 4; ++n) {
    numbers[n] = 0;
    for (size_t k = 0; k < 4; ++k) numbers[n] |= uint32_t(uint8_t(start[FLAGS + 4 * n + k])) << (8 * k);
  }
  const std::string_view name = start.substr(FLAGS + 16);
  if (name.size() != numbers[3]) return false;
  RunOptions& o = run.options;
  bool* const options[] = {&o.beep, &o.summarise_bad, &o.check_data, &o.summarise_errors, &o.keep_error_file,
                           &o.check_signature, &o.summarise_good, &o.show_search, &o.check_indexes,
                           &o.check_pages, &o.check_records, &o.check_keys};
  for (size_t k = 0; k < std::size(options); ++k) *options[k] = flags[k];
  o.listing_level = numbers[0];
  o.summary_level = numbers[1];
  o.verbosity = numbers[2];
  o.error_file_name.assign(name);
  FILE* const nowhere = openNowhere();
  if (nowhere == nullptr) return false;
  run.output.openWorkerChannels({flags[12], flags[13], flags[14], flags[15]}, nowhere);
  return true;
}

// Reads one message of the run: its size, then its bytes. False at the end
// of the pipe.
bool readMessage(intptr_t from_parent, std::string& message) {
  uint8_t size_bytes[4];
  if (!readFromParent(from_parent, size_bytes, sizeof size_bytes)) return false;
  uint32_t size = 0;
  for (size_t k = 0; k < 4; ++k) size |= uint32_t(size_bytes[k]) << (8 * k);
  message.resize(size);
  return readFromParent(from_parent, message.data(), size);
}

// Sends one message to a worker.
bool sendMessage(Worker& worker, std::string_view bytes) {
  std::string message;
  appendNumber(message, uint32_t(bytes.size()));
  message.append(bytes);
  return writeToWorker(worker, message.data(), message.size());
}

}  // namespace

struct CheckQueue::State {
  // The run the checks are made for, whose output the queue replays into,
  // and the engine the companies queued for closing are given back to.
  RunState& run;
  Engine& engine;
  State(RunState& run, Engine& engine) : run(run), engine(engine) {}

  unsigned worker_limit = 1;
  // The program's main looks for worker arguments: a worker may be this
  // program started afresh.
  bool takes_worker_arguments = false;
  CheckRunner check_runner;
  std::vector<std::unique_ptr<WorkerSlot>> slots;
  // Never empty while anything is queued: its last item is then the OUTPUT
  // item that the run's journal is set to.
  std::deque<QueueItem> items;
  // In a worker: its channels to the run.
  WorkerPipes worker_pipes;

  // In the run: a fatal error comes after everything queued before it.
  static void runFatal(void* context, const char*) {
    State& queue = *static_cast<State*>(context);
    queue.run.output.setFatalHook(nullptr);
    queue.finish();
    queue.abandon();
  }

  unsigned checksQueued() {
    unsigned n = 0;
    for (const QueueItem& item : items) n += item.type == QueueItem::CHECK;
    return n;
  }

  WorkerSlot* freeSlot() {
    for (auto& slot : slots) {
      if (slot->check == nullptr) return slot.get();
    }
    return nullptr;
  }

  // Puts a fresh OUTPUT item last and points the run's output at it.
  void openOutputItem() {
    items.emplace_back();
    run.output.setJournal(&items.back().journal);
  }

  // In a worker: the check reads state a check before it left, which only the
  // run knows once every check before this one is replayed. The question
  // waits in the journal until then, and the worker with it.
  static void workerAsk(void* context, uint32_t fields) {
    State& queue = *static_cast<State*>(context);
    RunState& run = queue.run;
    OutputJournal* journal = run.output.journal();
    journalAsk(run, std::string_view(reinterpret_cast<const char*>(&fields), sizeof fields));
    if (!sendJournal(*journal)) leaveWorker(1);
    CarriedState answer;
    if (!readFromParent(queue.worker_pipes.from_parent, &answer, sizeof answer)) leaveWorker(1);
    // The run answers with all it holds; of that the check takes only what it
    // asked for and has not set itself meanwhile.
    answer.known &= fields & ~run.carried_known;
    takeCarriedState(run, answer);
  }

  // A worker's life: what the run tells it of itself, then a task at a time,
  // its output sent as it is made and closed by an end entry that holds the
  // state the check leaves; it leaves when the run sends no more.
  [[noreturn]] void workLoop(const WorkerPipes& pipes) {
    worker_pipes = pipes;
    leaveConsoleToParent();
    run.output.setFatalHook(workerFatal, &run);
    setCarriedAskHook(run, workerAsk, this);
    std::string task;
    if (!readMessage(pipes.from_parent, task)) leaveWorker(0);
    if (!takeWorkerStart(run, task)) leaveWorker(1);
    OutputJournal journal;
    for (;;) {
      if (!readMessage(pipes.from_parent, task)) leaveWorker(0);
      journal = OutputJournal{};
      journal.to_parent = pipes.to_parent;
      run.output.setJournal(&journal);
      run.carried_known = 0;
      check_runner(task);
      const CarriedState left = carriedState(run);
      journalEnd(run, std::string_view(reinterpret_cast<const char*>(&left), sizeof left));
      if (!sendJournal(journal)) leaveWorker(1);
    }
  }

  // A worker's end: its slot is dropped, and a check it was doing has lost it.
  void dropSlot(WorkerSlot* slot, bool kill) {
    if (QueueItem* check = slot->check; check != nullptr) {
      check->lost = !check->done;
      check->slot = nullptr;
    }
    endWorker(slot->worker, kill);
    std::erase_if(slots, [slot](const std::unique_ptr<WorkerSlot>& s) { return s.get() == slot; });
  }

  // Looks through what a check's worker sent for its end entry; at the end
  // the worker is free for the next check.
  void scanForEnd(QueueItem& item) {
    item.scanned += scanJournal(std::string_view(item.received).substr(item.scanned), item.done);
    if (!item.done) return;
    if (item.slot != nullptr) item.slot->check = nullptr;
    item.slot = nullptr;
  }

  // A fatal error that a check sent or that ended it: everything else is
  // ended, and the run ends as it would have on that file.
  [[noreturn]] void failRun(const std::string& message) {
    abandon();
    fatalError(run, "%s", message.c_str());
  }

  // Replays the items at the front that are ready.
  void replayReady() {
    while (!items.empty()) {
      QueueItem& head = items.front();
      if (head.type == QueueItem::OUTPUT) {
        JournalReplay replay;
        replayJournal(run, head.journal.entries, replay);
        if (items.size() == 1) {
          // The last item: the run's own output from here on goes straight out.
          items.clear();
          run.output.setJournal(nullptr);
          return;
        }
        items.pop_front();
        continue;
      }
      if (head.type == QueueItem::CLOSE) {
        closeCompany(engine, head.company);
        items.pop_front();
        continue;
      }
      JournalReplay replay;
      head.replayed += replayJournal(run, std::string_view(head.received).substr(head.replayed), replay);
      if (replay.fatal) failRun(replay.fatal_message);
      if (replay.asked) {
        // Everything before this check is replayed: the run's state is the
        // one the check would have met.
        CarriedState answer = carriedState(run);
        answer.known = CARRIED_ALL;
        if (head.slot == nullptr || !writeToWorker(head.slot->worker, &answer, sizeof answer)) head.lost = true;
        continue;
      }
      if (replay.ended) {
        CarriedState left;
        if (replay.end_payload.size() == sizeof left) {
          std::memcpy(&left, replay.end_payload.data(), sizeof left);
          takeCarriedState(run, left);
        }
      }
      if (!replay.ended) {
        if (head.lost) failRun("the check of `" + head.label + "' ended before it was done");
        if (head.replayed >= RELEASE_SIZE) {
          head.received.erase(0, head.replayed);
          head.scanned -= head.replayed;
          head.replayed = 0;
        }
        return;  // more to come
      }
      items.pop_front();
    }
  }

  // The stop key, pressed while checks are queued. Run one after another,
  // the check whose output is being replayed would have been the one to see
  // it: its worker is given the key and its output replayed to its end, as
  // it stops. Everything after it is dropped.
  void stopChecks() {
    if (!items.empty() && items.front().type == QueueItem::CHECK && items.front().slot != nullptr) {
      QueueItem& head = items.front();
      WorkerSlot* const slot = head.slot;
      for (size_t n = slots.size(); n-- > 0;) {
        if (slots[n].get() != slot) dropSlot(slots[n].get(), true);
      }
      for (size_t n = 1; n < items.size(); ++n) {
        if (items[n].type == QueueItem::CLOSE) closeCompany(engine, items[n].company);
      }
      items.resize(1);
      run.output.setJournal(nullptr);
      stopWorker(slot->worker);
      while (!items.empty() && head.slot != nullptr) {
        std::vector<Worker*> watched{&slot->worker};
        waitForWorkers(watched, WAIT_MS);
        if (readWorker(slot->worker, head.received, READ_AT_ONCE) != 0) {
          scanForEnd(head);
          dropSlot(slot, true);
          break;
        }
        scanForEnd(head);
        replayReady();
      }
      replayReady();
    }
    abandon();
  }

  // Reads what the workers have sent, waiting at most `timeout_ms`, and
  // replays what is ready. STOP_CODE (everything dropped) at the stop key.
  int serve(int timeout_ms) {
    const QueueItem* first = nullptr;
    for (const QueueItem& item : items) {
      if (item.type == QueueItem::CHECK) {
        first = &item;
        break;
      }
    }
    std::vector<Worker*> watched;
    for (auto& slot : slots) {
      const QueueItem* check = slot->check;
      if (check != nullptr && (check == first || check->received.size() - check->replayed < READ_AHEAD))
        watched.push_back(&slot->worker);
    }
    if (!watched.empty() && waitForWorkers(watched, timeout_ms) > 0) {
      std::vector<WorkerSlot*> ended;
      for (auto& slot : slots) {
        QueueItem* check = slot->check;
        if (check == nullptr) continue;
        const size_t waiting = check->received.size() - check->replayed;
        const size_t room = check == first ? READ_AT_ONCE : READ_AHEAD - std::min(READ_AHEAD, waiting);
        if (room == 0) continue;
        const int status = readWorker(slot->worker, check->received, room);
        scanForEnd(*check);
        if (status != 0) ended.push_back(slot.get());
      }
      for (WorkerSlot* slot : ended) dropSlot(slot, true);
    }
    replayReady();
    if (stopRequested(run)) {
      stopChecks();
      return STOP_CODE;
    }
    return 0;
  }

  void start(unsigned workers, CheckRunner runner) {
    abandon();
    worker_limit = workers == 0 ? 1 : workers;
    check_runner = std::move(runner);
  }

  void queueCheck(const std::string& label, std::string_view task) {
    if (worker_limit <= 1 || check_runner == nullptr) {
      if (check_runner != nullptr) check_runner(task);
      return;
    }
    // Room: a worker free or one more to be made, and not too many checks
    // kept for replay.
    while ((freeSlot() == nullptr && slots.size() >= worker_limit) || checksQueued() >= 2 * worker_limit) {
      if (serve(WAIT_MS) != 0) return;
    }
    WorkerSlot* slot = freeSlot();
    if (slot == nullptr) {
      auto made = std::make_unique<WorkerSlot>();
      WorkerPipes pipes;
      int started = startWorker(made->worker, pipes, takes_worker_arguments);
      if (started == 1) workLoop(pipes);
      if (started == 0 && !sendMessage(made->worker, workerStart(run))) {
        endWorker(made->worker, true);
        started = -1;
      }
      if (started == 0) {
        slot = made.get();
        slots.push_back(std::move(made));
      } else if (slots.empty()) {
        // No worker to be had: the check runs here once all before it is out.
        if (finish() == 0) check_runner(task);
        return;
      } else {
        while (freeSlot() == nullptr) {
          if (serve(WAIT_MS) != 0) return;
        }
        slot = freeSlot();
      }
    }
    if (!sendMessage(slot->worker, task)) {
      // The worker is gone: the check runs here once all before it is out.
      dropSlot(slot, true);
      if (finish() == 0) check_runner(task);
      return;
    }
    QueueItem& item = items.emplace_back();
    item.type = QueueItem::CHECK;
    item.slot = slot;
    item.label = label;
    slot->check = &item;
    openOutputItem();
    run.output.setFatalHook(runFatal, this);
  }

  void queueCompanyClose(CompanyPtr company) {
    if (company == nullptr) return;
    if (items.empty()) {
      closeCompany(engine, company);
      return;
    }
    QueueItem& item = items.emplace_back();
    item.type = QueueItem::CLOSE;
    item.company = std::move(company);
    openOutputItem();
  }

  void pump() {
    if (!items.empty()) serve(0);
  }

  int finish() {
    while (!items.empty()) {
      if (serve(WAIT_MS) != 0) return STOP_CODE;
    }
    return 0;
  }

  void abandon() {
    run.output.setJournal(nullptr);
    while (!slots.empty()) dropSlot(slots.back().get(), true);
    for (QueueItem& item : items) {
      if (item.type == QueueItem::CLOSE) closeCompany(engine, item.company);
    }
    items.clear();
  }

  [[noreturn]] void runWorker(const WorkerPipes& pipes, CheckRunner runner) {
    check_runner = std::move(runner);
    workLoop(pipes);
  }

  void endWorkers() {
    if (!items.empty()) return abandon();
    while (!slots.empty()) dropSlot(slots.back().get(), false);
  }
};

CheckQueue::CheckQueue(RunState& run, Engine& engine) : state_(std::make_unique<State>(run, engine)) {}

Engine& CheckQueue::engine() const { return state_->engine; }

void CheckQueue::setTakesWorkerArguments(bool takes) { state_->takes_worker_arguments = takes; }

CheckQueue::~CheckQueue() {
  if (!state_->slots.empty() || !state_->items.empty()) state_->abandon();
  // The output's hooks no longer reach this queue.
  RunState& run = state_->run;
  if (run.output.fatal_context == state_.get()) run.output.setFatalHook(nullptr);
  if (run.carried_ask_context == state_.get()) setCarriedAskHook(run, nullptr);
}

void CheckQueue::start(unsigned workers, CheckRunner runner) { state_->start(workers, std::move(runner)); }
void CheckQueue::queueCheck(const std::string& label, std::string_view task) { state_->queueCheck(label, task); }
void CheckQueue::queueCompanyClose(CompanyPtr company) { state_->queueCompanyClose(std::move(company)); }
void CheckQueue::pump() { state_->pump(); }
int CheckQueue::finish() { return state_->finish(); }
void CheckQueue::abandon() { state_->abandon(); }
void CheckQueue::endWorkers() { state_->endWorkers(); }
void CheckQueue::runWorker(const WorkerPipes& pipes, CheckRunner runner) {
  state_->runWorker(pipes, std::move(runner));
}

}  // namespace kv
