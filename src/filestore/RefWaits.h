// RefWaits: what the close of a reference needs of the waits through it.
#ifndef XANT_API_REFWAITS_H_
#define XANT_API_REFWAITS_H_

class NLMDB;
struct NLMData;

// Ends every wait through ref (they return XantWaitCanceled), keeps new ones
// from starting, and returns once no thread is inside a wait on ref: the
// first step of the file store's CloseSession, taken before it holds
// anything.
void EndWaitsForClose(NLMDB* manager, NLMData* ref) noexcept;

#endif  // XANT_API_REFWAITS_H_
