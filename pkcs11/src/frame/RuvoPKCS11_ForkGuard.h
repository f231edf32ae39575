// SPDX-License-Identifier: LGPL-2.1-or-later
// A child forked from an application that uses the module starts uninitialised: every
// entry point answers CKR_CRYPTOKI_NOT_INITIALIZED until the child calls C_Initialize, and
// nothing the child does touches the parent's connections to the service.
#pragma once

// Registers the fork handlers once per process (pthread_atfork): the module lock is taken
// around fork(), so that the child inherits a whole state and a free lock.
void InstallForkGuard();

// True in a child whose module state came from its parent and has not been dropped yet.
bool InheritedFromParent();

// Called by C_Initialize, with the module lock held, once it has dropped the inherited state:
// without a word to the service (the connections were the parent's too; the child's copies
// were closed at the fork, and the PIN copy wiped).
void InheritedStateDropped();
