// The behaviour shared by the framework's test plug-ins: on Initialize each declares and sets
// "@<Name>:started", counts "@<Name>\Triggers:ping" firings into "@<Name>:pings", copies
// "@<Name>:echo" into "@<Name>:echoed" and counts configuration reloads into "@<Name>:reloads".
// Lives on the user-interface thread.
#pragma once

#include <QObject>
#include <QVariant>

#include "wendlo/data_peer.h"
#include "wendlo/plugin.h"
#include "wendlo/variable_identifier.h"

class TestPluginBase : public QObject, public IPlugIn {
  Q_OBJECT
  Q_INTERFACES(IPlugIn)

 public:
  TestPluginBase(const char* name, bool initializeResult)
      : name_(QString::fromLatin1(name)), initializeResult_(initializeResult) {}
  ~TestPluginBase() override {
    if (host_ != nullptr && peer_ != nullptr) host_->ReleaseDataPeer(peer_);
  }

  bool Initialize(IHost* host) override {
    qRegisterMetaType<VariableIdentifier>("VariableIdentifier");
    if (host == nullptr || !initializeResult_) return false;
    host_ = host;
    peer_ = host->AcquireDataPeer();
    if (peer_ == nullptr) return false;
    peer_->DeclareVariable(Id(":started"));
    peer_->SetValue(Id(":started"), true, 0);
    peer_->ConnectVariable(Id("\\Triggers:ping"), this, SLOT(OnPing()));
    peer_->ConnectVariable(Id(":echo"), this, SLOT(OnEcho(VariableIdentifier, QVariant)));
    host->ConnectConfigurationUpdated(this, SLOT(OnReload()));
    return true;
  }

 public slots:
  void OnPing() { peer_->SetValue(Id(":pings"), ++pings_, 0); }
  void OnEcho(const VariableIdentifier&, const QVariant& value) {
    peer_->SetValue(Id(":echoed"), value, 0);
  }
  void OnReload() { peer_->SetValue(Id(":reloads"), ++reloads_, 0); }

 private:
  VariableIdentifier Id(const char* rest) const {
    return VariableIdentifier(QLatin1Char('@') + name_ + QString::fromLatin1(rest));
  }

  QString name_;
  bool initializeResult_;
  IHost* host_ = nullptr;
  IDataPeer* peer_ = nullptr;
  int pings_ = 0;
  int reloads_ = 0;
};
