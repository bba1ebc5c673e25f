/*
 * Provides scripted models in place of real ones. A ScriptedModel records each input it accepts
 * and answers with the next queued step, or with the standing outputs while the queue is empty.
 * Loaders registered by name let a "fake:" path resolve to whatever models the loader returns.
 * Each model's state and the registry have their own mutex, so scripting and running may happen on
 * different threads.
 */
#include "platform/bpu/fake.hpp"

#include <fmt/format.h>

#include <map>

namespace platform::bpu {

std::vector<Tensor> ScriptedModel::forward(std::span<const std::uint8_t> nv12) {
  check_nv12(nv12, shape_);
  std::lock_guard lock(mutex_);
  // Recorded before the step is taken, so a scripted failure still counts in forward_count, while
  // a buffer of the wrong size does not.
  inputs_.emplace_back(nv12.begin(), nv12.end());
  if (queue_.empty()) return standing_;
  Step step = std::move(queue_.front());
  queue_.pop_front();
  if (!step.outputs) throw BpuError(step.failure);
  return std::move(*step.outputs);
}

void ScriptedModel::push(std::vector<Tensor> outputs) {
  std::lock_guard lock(mutex_);
  queue_.push_back({std::move(outputs), {}});
}

void ScriptedModel::push_failure(std::string message) {
  std::lock_guard lock(mutex_);
  queue_.push_back({std::nullopt, std::move(message)});
}

void ScriptedModel::set_standing(std::vector<Tensor> outputs) {
  std::lock_guard lock(mutex_);
  standing_ = std::move(outputs);
}

std::vector<std::vector<std::uint8_t>> ScriptedModel::inputs() const {
  std::lock_guard lock(mutex_);
  return inputs_;
}

std::size_t ScriptedModel::forward_count() const {
  std::lock_guard lock(mutex_);
  return inputs_.size();
}

namespace {
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, FakeLoader>& registry() {
  static std::map<std::string, FakeLoader> r;
  return r;
}
}  // namespace

void set_fake_loader(const std::string& name, FakeLoader loader) {
  std::lock_guard lock(registry_mutex());
  registry()[name] = std::move(loader);
}

void clear_fake_loader(const std::string& name) {
  std::lock_guard lock(registry_mutex());
  registry().erase(name);
}

ModelList load_fake(const std::string& name) {
  FakeLoader loader;
  {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(name);
    if (it == registry().end()) throw BpuError(fmt::format("model file not found: fake:{}", name));
    // Copied, so that clearing or replacing the entry meanwhile leaves the running loader intact.
    loader = it->second;
  }
  // Called outside the lock so a slow scripted load never holds up another detector's.
  return loader("fake:" + name);
}

}  // namespace platform::bpu
