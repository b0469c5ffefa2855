// The data peer the framework hands to each plug-in: the plug-in's view of the variable store,
// under an owner number of its own so that releasing the peer drops exactly its declarations and
// connections. Thread-safe, as the store.
#pragma once

#include <cstdint>

#include "variable_store.h"
#include "wendlo/data_peer.h"

namespace wendlo {

class FrameworkDataPeer final : public IDataPeer {
 public:
  FrameworkDataPeer(VariableStore* store, uint64_t owner) : store_(store), owner_(owner) {}
  ~FrameworkDataPeer() override;

  bool Reserved1(const VariableIdentifier&, const QVariant&) override { return true; }
  bool Reserved2(const VariableIdentifier&, const QVariant&, int) override { return true; }
  QVariant GetValue(const VariableIdentifier& identifier, const QVariant& defaultValue) override;
  bool SetValue(const VariableIdentifier& identifier, const QVariant& value, int notify) override;
  bool FireTrigger(const VariableIdentifier& identifier, bool notify) override;
  bool UndeclareVariable(const VariableIdentifier& identifier) override;
  bool DeclareVariable(const VariableIdentifier& identifier) override;
  bool DisconnectAll(QObject* receiver) override;
  bool DisconnectVariable(const VariableIdentifier& identifier, QObject* receiver,
                          const char* slot) override;
  bool ConnectVariable(const VariableIdentifier& identifier, QObject* receiver,
                       const char* slot) override;
  bool Reserved6(const VariableIdentifier&) override { return true; }
  bool SubscribeVariable(const VariableIdentifier& identifier, QObject* receiver,
                         const char* signature) override;
  void DeclareVariableQuietly(const VariableIdentifier& identifier) override;
  bool Reserved9(const VariableIdentifier&) override { return true; }
  bool Reserved10(const VariableIdentifier&, const QVariant&, int, int) override { return true; }
  bool Reserved11(const VariableIdentifier&, QObject*, const char*) override { return true; }
  bool Reserved12(const VariableIdentifier&, const QVariant&, int, int) override { return true; }
  void Reserved13() override {}
  bool Reserved14(const VariableIdentifier&) override { return true; }
  QVariant Reserved15(const VariableIdentifier&, const QVariant&, int) override {
    return QVariant();
  }
  bool Reserved16(const VariableIdentifier&, const QVariant&, int, int) override { return true; }
  bool Reserved17(const VariableIdentifier&, const QVariant&, int) override { return true; }

  uint64_t owner() const { return owner_; }

 private:
  VariableStore* store_;
  uint64_t owner_;
};

// The signature of a slot given in Qt's SLOT form ("1OnShow()"), without the code digit; empty
// for a text that is not in that form.
QByteArray SlotSignature(const char* slot);

}  // namespace wendlo
