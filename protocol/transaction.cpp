#include "protocol/transaction.h"

#include "protocol/printable.h"
#include "runtime/current_transaction.h"
#include "runtime/errors.h"
#include "runtime/files.h"
#include "runtime/layout.h"
#include "runtime/log.h"
#include "runtime/plain_name.h"

std::string transactionDir() { return combinePaths(tmpDir(), currentTransactionId()); }

void startTransaction(const std::string& id) {
    // Logged before the id becomes current: the line carries the previous id.
    logDebug("Transaction " + id + " started");
    if (id.empty()) reportSystemError("Empty transaction id");
    // The id names a directory that clearTransaction removes whole; anything
    // but one plain name could point it at a directory outside tmpDir.
    if (!isPlainName(id)) reportSystemError(formatString("Invalid transaction id: %s", printableName(id).c_str()));
    setCurrentTransactionId(id);
    const std::string directory = transactionDir();
    makeDir(directory);
    changeDir(directory);
}

void clearTransaction() {
    // Without a current id the directory would be tmpDir itself, with every
    // other transaction in it.
    if (!isPlainName(currentTransactionId())) reportSystemError("No transaction in progress to clear");
    logDebug("Transaction " + currentTransactionId() + " clear");
    // The working directory stays in the removed directory until the next
    // transaction enters its own.
    removeTree(transactionDir(), true);
    setCurrentTransactionId("");
}
