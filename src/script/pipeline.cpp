// Pipelines in the file mode: every stage runs in a shell of its own (a copy of the session's
// state, whose changes go with it), and the stages stream into each other through bounded pipes,
// each stage but the last on a thread of its own (script/stages.h). So a pipeline holds no more
// of its data than its pipes do, whatever it carries. Its status is its last stage's.
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "filetree/named_pipe.h"
#include "script/eval.h"

namespace mfs::script {

int Evaluator::EvalPipeline(const Node& node, const Streams& io) {
  // A negated pipeline is tested, as a condition is: set -e leaves its failure be.
  conditions_ += node.negate ? 1 : 0;
  const int status =
      node.children.size() == 1 ? Eval(*node.children[0], io) : StreamStages(node, io);
  conditions_ -= node.negate ? 1 : 0;
  if (node.negate) {
    exempt_ = true;
    return status == 0 ? 1 : 0;
  }
  return status;
}

int Evaluator::StreamStages(const Node& node, const Streams& io) {
  RunToken& token = shared_->token;
  RunToken::Hold hold(token);
  const size_t last = node.children.size() - 1;
  std::vector<std::unique_ptr<StagePipe>> pipes;
  for (size_t i = 0; i < last; ++i) {
    pipes.push_back(std::make_unique<StagePipe>(token));
  }
  // Set once a signal ended a shell around the pipeline in one of its stages: the stage that took
  // it ends, and so do the others.
  std::atomic<bool> ending = false;
  // Declared after the pipes, so that every stage has ended before they go.
  StageThreads threads(token);
  for (size_t i = 0; i < last; ++i) {
    StagePipe* upstream = i > 0 ? pipes[i - 1].get() : nullptr;
    StagePipe* downstream = pipes[i].get();
    Streams stage = io;
    stage.in = upstream ? &upstream->ReadEnd() : io.in;
    stage.out = &downstream->WriteEnd();
    auto started = threads.Start([this, &node, i, stage, upstream, downstream, &ending] {
      (void)RunStage(*node.children[i], stage, downstream, ending);
      downstream->CloseWriter();
      if (upstream != nullptr) {
        upstream->CloseReader();
      }
    });
    if (!started) {
      if (upstream != nullptr) {
        upstream->CloseReader();  // the stages before end as at a broken pipe
      }
      return Complain(io, started.error().Message(), 2);
    }
  }
  StagePipe& input = *pipes.back();
  Streams stage = io;
  stage.in = &input.ReadEnd();
  const int status = RunStage(*node.children[last], stage, nullptr, ending);
  input.CloseReader();
  return status;
}

int Evaluator::RunStage(const Node& stage, const Streams& io, const StagePipe* downstream,
                        std::atomic<bool>& ending) {
  ShellState state = state_;
  // A stage stops as the session does, and as sh's does at a broken pipe: once nothing reads
  // what it writes (`while :; do echo; done | head -n 1`).
  Evaluator shell(*this, state, [this, downstream, &ending] {
    return (downstream != nullptr && downstream->ReaderGone()) || ending.load() ||
           (stopped_ && stopped_());
  });
  if (auto fits = WithinBudget(0); !fits) {
    return Complain(io, fits.error().Message(), 1);
  }
  const PipeWaitStop pipeWaits([&shell] { return shell.WaitsEnd(); });
  const int status = shell.Eval(stage, io);
  // A signal that ends a shell around the pipeline (the stage shares its shells) ends it here
  // too, once its stages are done.
  if (const auto& ended = shell.ended_;
      ended && ended->frame < shells_.size() && (!ended_ || ended->frame < ended_->frame)) {
    ended_ = ended;
    ending.store(true);
  }
  ResumeAfterCopy();
  return status;
}

}  // namespace mfs::script
