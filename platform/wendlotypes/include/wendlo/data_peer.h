// The data peer: a plug-in's handle on the framework's shared user-interface variables. A plug-in
// gets one from its host (IHost::AcquireDataPeer), reads, writes and fires variables through it
// and connects its slots to their changes; the slots then run on the user-interface thread.
// Thread-safety: the framework's peers are thread-safe (settings callbacks and channel threads
// set variables directly); an implementation of its own says what it allows.
#pragma once

#include <QVariant>

#include "wendlo/variable_identifier.h"

class QObject;

// Every operation keeps its place in the table: plug-ins built against this interface call by
// slot, so an operation is added only in a reserved place and never moved. Operations the
// product does not call are reserved; the framework answers them as a peer that does nothing.
class IDataPeer {
 public:
  virtual ~IDataPeer() = default;
  virtual bool Reserved1(const VariableIdentifier&, const QVariant&) = 0;
  virtual bool Reserved2(const VariableIdentifier&, const QVariant&, int) = 0;
  // The variable's value, or `defaultValue` when it holds none.
  virtual QVariant GetValue(const VariableIdentifier& identifier, const QVariant& defaultValue) = 0;
  // Stores the value and notifies every connected slot, also when the value is equal to the one
  // held. The flag is the caller's and not examined. True.
  virtual bool SetValue(const VariableIdentifier& identifier, const QVariant& value,
                        int notify) = 0;
  // Fires a trigger: every connected slot runs once; nothing is stored. True.
  virtual bool FireTrigger(const VariableIdentifier& identifier, bool notify) = 0;
  // Undoes DeclareVariable; false when this peer had not declared it.
  virtual bool UndeclareVariable(const VariableIdentifier& identifier) = 0;
  // Makes this peer a provider of the variable. True unless the identifier is empty.
  virtual bool DeclareVariable(const VariableIdentifier& identifier) = 0;
  // Drops every connection that this peer made for `receiver`. True.
  virtual bool DisconnectAll(QObject* receiver) = 0;
  // Undoes ConnectVariable with the same arguments; false when no such connection exists.
  virtual bool DisconnectVariable(const VariableIdentifier& identifier, QObject* receiver,
                                  const char* slot) = 0;
  // Connects the variable's changes and firings to `slot` of `receiver`, in Qt's SLOT form (the
  // digit 1, then the signature). The slot may take the identifier and the value, the
  // identifier, or nothing. False for a null receiver or a slot it does not have.
  virtual bool ConnectVariable(const VariableIdentifier& identifier, QObject* receiver,
                               const char* slot) = 0;
  virtual bool Reserved6(const VariableIdentifier&) = 0;
  // ConnectVariable with a normalised signature without the leading digit ("onShow()").
  virtual bool SubscribeVariable(const VariableIdentifier& identifier, QObject* receiver,
                                 const char* signature) = 0;
  // DeclareVariable for callers that do not look at the answer.
  virtual void DeclareVariableQuietly(const VariableIdentifier& identifier) = 0;
  virtual bool Reserved9(const VariableIdentifier&) = 0;
  virtual bool Reserved10(const VariableIdentifier&, const QVariant&, int, int) = 0;
  virtual bool Reserved11(const VariableIdentifier&, QObject*, const char*) = 0;
  virtual bool Reserved12(const VariableIdentifier&, const QVariant&, int, int) = 0;
  virtual void Reserved13() = 0;
  virtual bool Reserved14(const VariableIdentifier&) = 0;
  virtual QVariant Reserved15(const VariableIdentifier&, const QVariant&, int) = 0;
  virtual bool Reserved16(const VariableIdentifier&, const QVariant&, int, int) = 0;
  virtual bool Reserved17(const VariableIdentifier&, const QVariant&, int) = 0;
};
