#pragma once
// Scripted stand-ins for tests: a model whose outputs the test queues, and loaders
// registered under "fake:NAME" paths that return models, return nothing, throw or wait.

#include "platform/bpu/bpu.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace platform::bpu {

class ScriptedModel final : public Model {
 public:
  explicit ScriptedModel(InputShape shape) : shape_(shape) {}

  InputShape input_shape() const override { return shape_; }
  // Checks the input length, records the input, then returns the next queued outputs (or
  // the standing outputs once the queue is empty); a queued failure throws BpuError.
  std::vector<Tensor> forward(std::span<const std::uint8_t> nv12) override;

  void push(std::vector<Tensor> outputs);
  void push_failure(std::string message);
  void set_standing(std::vector<Tensor> outputs);
  std::vector<std::vector<std::uint8_t>> inputs() const;
  std::size_t forward_count() const;

 private:
  struct Step {
    std::optional<std::vector<Tensor>> outputs;
    std::string failure;
  };
  InputShape shape_;
  mutable std::mutex mutex_;
  std::deque<Step> queue_;
  std::vector<Tensor> standing_;
  std::vector<std::vector<std::uint8_t>> inputs_;
};

using FakeLoader = std::function<ModelList(const std::string& path)>;

// Registers the loader that `load("fake:NAME")` calls; replaces an earlier one.
void set_fake_loader(const std::string& name, FakeLoader loader);
void clear_fake_loader(const std::string& name);
// Used by `load`: throws BpuError for a name nobody registered.
ModelList load_fake(const std::string& name);

}  // namespace platform::bpu
