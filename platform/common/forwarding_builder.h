// The builder objects that the storage layer hands out are thin faces over a
// node of the layer's own tree of storages being written; this is the part of
// those faces that both systems share.
#pragma once

#include <memory>
#include <utility>

#include "platform/storage.h"

namespace platform {

template <typename Face, typename Node>
class ForwardingBuilder : public Face {
 public:
  explicit ForwardingBuilder(std::shared_ptr<Node> node) : node_(std::move(node)) {}

  HRESULT CreateStorage(const char16_t* name, std::unique_ptr<StorageBuilder>& child) override {
    return node_->CreateStorage(name, child);
  }
  HRESULT CreateStream(const char16_t* name, std::unique_ptr<StreamBuilder>& stream) override {
    return node_->CreateStream(name, stream);
  }

 protected:
  std::shared_ptr<Node> node_;
};

}  // namespace platform
