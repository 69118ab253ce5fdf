// The check of a run's outputs against its inputs and one another.
#include "staged_output/run_files.h"

#include "staged_output/in_use.h"
#include "staged_output/writers.h"

namespace StagedOutput {

void RunFiles::Input(const std::string& what, const std::string& path) {
  inputs_.push_back({what, path, "", Resolve(path), false});
}

void RunFiles::Output(const std::string& what, const std::string& path, const std::string& mayBe,
                      bool inPlace) {
  // A device is held open before what it lies on is resolved, so that a
  // loop device checked is the one written.
  KeepDeviceOpen(path);
  outputs_.push_back({what, path, mayBe, Resolve(path), inPlace});
}

std::string RunFiles::Refusal(std::string* heldPath) const {
  for (size_t i = 0; i < outputs_.size(); ++i) {
    const Named& out = outputs_[i];
    // The inputs first, then the outputs before this one.
    for (size_t j = 0; j < inputs_.size() + i; ++j) {
      const bool input = j < inputs_.size();
      const Named& other = input ? inputs_[j] : outputs_[j - inputs_.size()];
      std::string holder, unseenWhy;
      bool unseenInOutput = false;
      const Relation relation =
          Relate(out.holding, other.holding, &holder, &unseenInOutput, &unseenWhy);
      if (relation == Relation::kDistinct) continue;
      if (relation == Relation::kSame && input && out.mayBe == other.what) continue;
      const std::string why = input ? "writing it would destroy what the command reads"
                                    : "one output would replace the other";
      if (relation == Relation::kSame)
        return out.what + " " + out.path + " is " + other.what + " " + other.path +
               " (the same file or device): refused, as " + why;
      if (relation == Relation::kUnseen && unseenInOutput)
        return out.what + " " + out.path + " lies on " + holder +
               ", whose backing cannot be seen (" + unseenWhy + "), " +
               "so writing it may change " + other.what + " " + other.path +
               ": refused; write it elsewhere, or unmount that volume first";
      if (relation == Relation::kUnseen)
        return out.what + " " + out.path + " is refused beside " + other.what + " " + other.path +
               ", which lies on " + holder + " whose backing cannot be seen (" + unseenWhy + "), " +
               "so " + out.path + " may be what it is served from: unmount that volume, or " +
               "copy " + other.path + " out of it first";
      return out.what + " " + out.path + " shares bytes with " + other.what + " " + other.path +
             " (both reach " + holder + "): refused, as " + why;
    }
  }
  // Then what stands at an output's name: not written in place while it
  // is mounted or held, nor replaced, which would leave the mounted volume
  // on a file that is gone once it is unmounted.
  for (const Named& out : outputs_) {
    const bool inPlace = out.inPlace || out.holding.blockDevice;
    if (const std::string over = inPlace ? "" : MountedOver(out.path); !over.empty())
      return out.what + " " + over +
             ": refused before any write, as a name a mount covers cannot be replaced " +
             "(unmount it, or write elsewhere)";
    bool swap = false;
    const std::string why = InUse(out.path, inPlace, &swap);
    if (why.empty()) continue;
    if (swap)
      return out.what + " " + why + ": refused before any write, as the kernel " +
             (inPlace ? "writes its swap pages there over the result"
                      : "would go on swapping to a file that is gone once it is replaced") +
             " (swapoff it first)";
    if (inPlace)
      return out.what + " " + why +
             ": refused before any write, as what holds it would write its own blocks over " +
             "the result (unmount or release it first; commands that only read it stay allowed)";
    return out.what + " " + why +
           ": refused, as replacing it would leave the mounted volume on a file that is gone " +
           "once it is unmounted (unmount it first; commands that only read it stay allowed)";
  }
  // Last, every other writer: an output that exists is held from here to
  // the end of the run, once nothing else writes it.
  for (const Named& out : outputs_) {
    const bool inPlace = out.inPlace || out.holding.blockDevice;
    std::string why = HoldAgainstWriters(out.path, out.holding, inPlace);
    // A loop device may be given another offset or size while it is held
    // open (it cannot be attached to another file then): the bytes checked
    // must still be the bytes it reads once it is held.
    if (why.empty() && !(why = ChangedSinceHeld(out.path)).empty()) {
      if (heldPath != nullptr) *heldPath = out.path;
      return out.what + " " + why + ": refused before any write, so nothing was written to it";
    }
    if (why.empty()) continue;
    if (heldPath != nullptr) *heldPath = out.path;
    return out.what + " " + why +
           (inPlace ? ": refused before any write, as two writers at once leave neither's "
                      "result whole (let the other end, or close it, first)"
                    : ": refused, as what it writes would be lost with the file replaced (let "
                      "it end, or close it, first)");
  }
  return "";
}

}  // namespace StagedOutput
