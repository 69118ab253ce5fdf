// The check of a run's outputs against its inputs and one another.
#include "staged_output/run_files.h"

namespace StagedOutput {

void RunFiles::Input(const std::string& what, const std::string& path) {
  inputs_.push_back({what, path, "", Resolve(path)});
}

void RunFiles::Output(const std::string& what, const std::string& path, const std::string& mayBe) {
  outputs_.push_back({what, path, mayBe, Resolve(path)});
}

std::string RunFiles::Refusal() const {
  for (size_t i = 0; i < outputs_.size(); ++i) {
    const Named& out = outputs_[i];
    // The inputs first, then the outputs before this one.
    for (size_t j = 0; j < inputs_.size() + i; ++j) {
      const bool input = j < inputs_.size();
      const Named& other = input ? inputs_[j] : outputs_[j - inputs_.size()];
      std::string holder;
      const Relation relation = Relate(out.holding, other.holding, &holder);
      if (relation == Relation::kDistinct) continue;
      if (relation == Relation::kSame && input && out.mayBe == other.what) continue;
      const std::string why = input ? "writing it would destroy what the command reads"
                                    : "one output would replace the other";
      if (relation == Relation::kSame)
        return out.what + " " + out.path + " is " + other.what + " " + other.path +
               " (the same file or device): refused, as " + why;
      return out.what + " " + out.path + " shares bytes with " + other.what + " " + other.path +
             " (both reach " + holder + "): refused, as " + why;
    }
  }
  return "";
}

}  // namespace StagedOutput
