/*
 * Declares the exam form, which acts as data source and delegate of its own table and as delegate
 * of the text fields inside it. Values move from the exam into the optional members when the form
 * is built, are changed there by the controls, and return to the exam in saveChanges. The views
 * are made in loadView and viewDidLoad, and the two text field pointers only when the table builds
 * its rows, so the accessors for them may return null before that.
 */
#pragma once

#include "ns/Date.h"
#include "ns/Error.h"
#include "ui/TableView.h"
#include "ui/TextField.h"
#include "ui/ViewController.h"

#include <memory>
#include <optional>
#include <string>

namespace cd {
class Context;
}
namespace ns {
struct Notification;
}
namespace ui {
class DatePicker;
class ImageView;
} // namespace ui
class Exam;
class PMSwitch;

// The domain of the errors that validateValues makes.
inline constexpr const char* VeltraneErrorDomain = "Veltrane Domain";

// The modal form for a new exam or a change to one: name, date and time, place and, on the phone,
// the pin that makes it the top exam. It edits in a context of its own, so nothing reaches the store
// before Save, and discarding (or closing) leaves no trace.
class ExamEditViewController : public ui::ViewController,
                               public ui::TableViewDataSource,
                               public ui::TableViewDelegate,
                               public ui::TextFieldDelegate {
public:
    // Shared by a blank name and a missing date; only the message tells the two apart.
    static constexpr int kErrorCodeInvalidValues = 300;
    // Seconds between a successful save and the dismissal, during which m_closing blocks another
    // save.
    static constexpr double kDismissDelay = 0.009999999;

    // An exam of the main context, or null for a new one.
    explicit ExamEditViewController(std::shared_ptr<Exam>);
    ~ExamEditViewController() override;

    void saveChanges();
    void discardChanges();
    // Nothing when the form is complete; otherwise why not.
    std::optional<ns::Error> validateValues() const;
    void switchValueChanged();
    void datePickerValueChanged();
    void keyboardWillShow(const ns::Notification&);
    void showDateWheels(bool shown);
    void keyboardWillHide(const ns::Notification&);

    // The object in the form's own context, not the one given to the constructor. It lacks the
    // typed changes until saveChanges has passed its checks.
    const std::shared_ptr<Exam>& exam() const { return m_exam; }
    const std::shared_ptr<cd::Context>& sessionContext() const { return m_sessionContext; }
    const std::optional<std::string>& name() const { return m_name; }
    const std::optional<std::string>& place() const { return m_place; }
    const std::optional<ns::Date>& date() const { return m_date; }
    bool topMost() const { return m_topMost; }
    // Also true when the exam passed in couldn't be found in the form's context.
    bool isNewExam() const { return m_new; }
    const std::shared_ptr<ui::TableView>& tableView() const { return m_tableView; }
    const std::shared_ptr<ui::DatePicker>& datePicker() const { return m_datePicker; }
    const std::shared_ptr<ui::TextField>& nameTextField() const { return m_nameTextField; }
    const std::shared_ptr<ui::TextField>& placeTextField() const { return m_placeTextField; }
    const std::shared_ptr<PMSwitch>& topMostSwitch() const { return m_topMostSwitch; }

    int numberOfRows(ui::TableView&, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView&, ui::IndexPath) override;
    std::optional<double> heightForRow(ui::TableView&, ui::IndexPath) override;
    std::optional<ui::IndexPath> willSelectRow(ui::TableView&, ui::IndexPath) override;
    void didSelectRow(ui::TableView&, ui::IndexPath) override;
    bool textFieldShouldEndEditing(ui::TextField&) override;
    void textFieldDidEndEditing(ui::TextField&) override;
    bool textFieldShouldReturn(ui::TextField&) override;

    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override;
    bool shouldAutorotate() override { return false; }
    std::string className() const override { return "ExamEditViewController"; }

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;

private:
    void storeText(ui::TextField&);
    void updateTopMostRow();
    void showError(const std::string& message);
    void layoutTable(double height, double duration);

    std::shared_ptr<ui::TableView> m_tableView;
    std::shared_ptr<ui::DatePicker> m_datePicker;
    std::shared_ptr<cd::Context> m_sessionContext;
    // Belongs to m_sessionContext and may be null if neither the lookup nor the insert gave an
    // exam.
    std::shared_ptr<Exam> m_exam;
    std::optional<std::string> m_name;
    // Nullopt means no place. storeText turns empty text into it, so an empty string isn't stored
    // from the field.
    std::optional<std::string> m_place;
    std::optional<ns::Date> m_date;
    // Seen and changed through the pin row, which the pad doesn't show; there it only carries the
    // loaded value through to the save.
    bool m_topMost { false };
    bool m_new { true };
    bool m_closing { false };
    // This and m_placeTextField refer to the fields of the cells built last for those rows, and
    // are replaced whenever cellForRow runs for them.
    std::shared_ptr<ui::TextField> m_nameTextField;
    std::shared_ptr<ui::TextField> m_placeTextField;
    std::shared_ptr<PMSwitch> m_topMostSwitch;
    // Stays null on systems before 6.0, so check it before use.
    std::shared_ptr<ui::ImageView> m_datePickerBackgroundView;
};
